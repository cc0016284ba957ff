// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the session bus, which every desktop
// with notifications offers. Each notification takes the place of the one
// before it, so a dictation's "started" becomes its outcome instead of piling up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <gio/gio.h>

#include "dictation/clipboard_typist.h"
#include "glib_ptr.h"

namespace lumaro {

class DesktopNotifications final : public Notifier {
public:
    // `desktop_entry`: the app's desktop file name (its icon's name too).
    explicit DesktopNotifications(std::string desktop_entry) : desktop_entry_(std::move(desktop_entry)) {}

    // The session bus to use; before it, notifications are not shown.
    void set_connection(GDBusConnection* bus);
    // From any thread. Without a notification service nothing is shown, which
    // loses nothing: what a notification says is in the app's log too.
    void notify(std::string title, std::string body) override;

private:
    void send(const std::string& title, const std::string& body);

    std::string desktop_entry_;
    GObjectPtr<GDBusConnection> bus_;  // used on the main loop only
    std::atomic<uint32_t> shown_id_{0};
    std::atomic<bool> markup_{false};  // the service reads the body as markup
};

}  // namespace lumaro
