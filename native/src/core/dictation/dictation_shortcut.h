// The dictation shortcut as the settings name it, grabbed anew whenever they
// change it: on X11 by a grab, on Wayland through the desktop portal's
// GlobalShortcuts where the desktop has it. Elsewhere the desktop's own
// shortcut settings can run `lumaro-voice --dictate toggle`.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "dictation/portal_shortcut.h"
#include "dictation/x11_shortcut.h"
#include "dictation/typist_choice.h"

namespace lumaro {

class DictationShortcut {
public:
    DictationShortcut(TypingEnvironment environment, ShortcutHandlers handlers)
        : environment_(std::move(environment)), handlers_(std::move(handlers)) {}

    // Grabs `keys` ("Ctrl+Alt+D"; empty for none) in `mode` ("toggle" or
    // "hold") in place of the shortcut held; on failure none is held.
    base::Result<void> set(const std::string& keys, const std::string& mode);

private:
    TypingEnvironment environment_;
    ShortcutHandlers handlers_;
    std::mutex mutex_;
    std::unique_ptr<X11ShortcutGrab> grab_;
    std::unique_ptr<PortalShortcut> portal_;
};

}  // namespace lumaro
