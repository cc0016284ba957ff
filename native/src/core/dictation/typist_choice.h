// Which typist a dictation uses: the first that works here, in the order
// X11 XTest, the Wayland virtual keyboard, the desktop portal's remote
// keyboard, then the clipboard.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "dictation/clipboard_typist.h"
#include "dictation/typist.h"

namespace lumaro {

// What the choice looks at, read from the environment by the caller.
struct TypingEnvironment {
    std::string display;          // $DISPLAY
    std::string wayland_display;  // $WAYLAND_DISPLAY
    pid_t own_pid = 0;            // the app's own windows are never typed into
    // Where Wayland cannot tell whose window has the focus, the app says
    // whether its own has; none given: never.
    std::function<bool()> own_window_focused;
    std::string session_bus;                  // the portal's bus; empty: the session bus
    std::filesystem::path portal_token_file;  // the portal's permission, kept; empty: not kept
};

TypingEnvironment typing_environment_from_process();

// XTest reaches only X clients, so under Wayland (where X clients are the
// exception) it is not chosen; the virtual keyboard is there only on wlroots
// compositors, the portal's keyboard on GNOME and KDE. Never fails: the
// clipboard always works.
std::unique_ptr<Typist> choose_typist(const TypingEnvironment& environment, Clipboard& clipboard, Notifier& notifier);

// The name of the typist choose_typist() would give, for a status without an app.
std::string typist_name(const TypingEnvironment& environment);

}  // namespace lumaro
