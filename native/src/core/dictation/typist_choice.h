// Which typist a dictation uses: the first that works here, in the order
// X11 XTest, then the clipboard.
#pragma once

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
};

TypingEnvironment typing_environment_from_process();

// XTest reaches only X clients, so under Wayland (where X clients are the
// exception) it is not chosen. Never fails: the clipboard always works.
std::unique_ptr<Typist> choose_typist(const TypingEnvironment& environment, Clipboard& clipboard, Notifier& notifier);

// The name of the typist choose_typist() would give, for a status without an app.
std::string typist_name(const TypingEnvironment& environment);

}  // namespace lumaro
