#include "dictation/dictation_shortcut.h"

namespace lumaro {

base::Result<void> DictationShortcut::set(const std::string& keys, const std::string& mode) {
    std::lock_guard lock(mutex_);
    grab_.reset();
    if (keys.empty()) return {};
    const std::optional<ShortcutKeys> parsed = parse_shortcut(keys);
    if (!parsed) return base::Error{"\"" + keys + "\" is not a shortcut: name modifiers and one key, as Ctrl+Alt+D."};
    if (mode != "toggle" && mode != "hold")
        return base::Error{"The shortcut's mode is \"toggle\" or \"hold\", not \"" + mode + "\"."};
    if (!environment_.wayland_display.empty() || environment_.display.empty())
        return base::Error{
            "A global shortcut needs X11 here: bind `lumaro-voice --dictate toggle` in the desktop's settings."};
    auto grabbed = X11ShortcutGrab::grab(environment_.display, *parsed,
                                         mode == "hold" ? ShortcutMode::hold : ShortcutMode::toggle, handlers_);
    if (!grabbed) return grabbed.error();
    grab_ = std::move(grabbed).value();
    return {};
}

}  // namespace lumaro
