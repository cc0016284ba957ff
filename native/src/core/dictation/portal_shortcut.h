// The dictation shortcut through the desktop portal's GlobalShortcuts
// interface, where Wayland leaves no grab to a program: the app names its
// shortcut and a preferred trigger, the desktop lets the user confirm or
// change the keys, and says when they are pressed (Activated) and released
// (Deactivated), whichever window has the focus.
//
// A thread of its own waits for those signals and hands each action to
// `act` on that thread; `listening` is asked from there too.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "dictation/desktop_portal.h"
#include "dictation/shortcut.h"
#include "dictation/x11_shortcut.h"

namespace lumaro {

// The shortcut's keys in the portal's trigger form: "CTRL+ALT+d", "LOGO+space".
std::string portal_trigger(const ShortcutKeys& keys);

class PortalShortcut {
public:
    // Fails, saying why, when there is no portal with GlobalShortcuts, or the
    // desktop refused the shortcut.
    static base::Result<std::unique_ptr<PortalShortcut>> bind(const std::string& bus_address, const ShortcutKeys& keys,
                                                              ShortcutMode mode, ShortcutHandlers handlers);
    // Closes the portal's session, which lets the shortcut go.
    ~PortalShortcut();
    PortalShortcut(const PortalShortcut&) = delete;
    PortalShortcut& operator=(const PortalShortcut&) = delete;

private:
    PortalShortcut(std::unique_ptr<DesktopPortal> portal, std::string session, ShortcutMode mode,
                   ShortcutHandlers handlers);
    void run();

    std::unique_ptr<DesktopPortal> portal_;
    std::string session_;
    ShortcutPresses presses_;
    ShortcutHandlers handlers_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace lumaro
