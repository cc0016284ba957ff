// What a dictation shows outside the window. While it listens: a status icon
// whose microphone fills with the input level, where the desktop has a tray
// (a StatusNotifierItem, registered with the desktop's StatusNotifierWatcher);
// elsewhere a small overlay at the top of the screen, a popup that the window
// manager never gives the focus, so the keys still go where the user types.
// At the start, the end and a failure, a desktop notification.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "desktop_notifications.h"
#include "dictation/dictation.h"
#include "glib_ptr.h"

namespace lumaro {

class DictationIndicator final : public DictationObserver {
public:
    // `stop` is what a click on the status icon does.
    DictationIndicator(DesktopNotifications& notices, std::string app_id, std::function<void()> stop)
        : notices_(notices), app_id_(std::move(app_id)), stop_(std::move(stop)) {}
    DictationIndicator(const DictationIndicator&) = delete;
    DictationIndicator& operator=(const DictationIndicator&) = delete;

    // The session bus of the tray; before it, the overlay is used.
    void set_connection(GDBusConnection* bus);

    // From any thread.
    void listening() override;
    void level(double rms_db) override;
    void finished(const DictationResult& result, std::string_view backend) override;
    void failed(const std::string& reason) override;
    void cancelled() override;

    // The microphone drawn for `rms_db`: 22 by 22 pixels, ARGB in network byte order.
    static std::vector<uint8_t> level_icon(double rms_db);

private:
    // On the main loop.
    void show();
    void hide();
    void show_level(double rms_db);
    void show_item();
    void show_overlay();
    void item_name_acquired();
    GVariant* item_property(const char* name);
    static void item_method_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant*, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* item_property_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                      GError**, gpointer self);

    DesktopNotifications& notices_;
    std::string app_id_;
    std::function<void()> stop_;
    GObjectPtr<GDBusConnection> bus_;
    bool shown_ = false;
    uint64_t showing_ = 0;  // counts the shows, so a late answer about an old one is ignored
    double level_db_ = -120;
    int drawn_rows_ = -1;
    guint item_object_ = 0;
    guint item_name_ = 0;
    std::string item_bus_name_;
    int names_taken_ = 0;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* overlay_level_ = nullptr;
};

}  // namespace lumaro
