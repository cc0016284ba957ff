#include "dictation/dictation_shortcut.h"

namespace lumaro {

base::Result<void> DictationShortcut::set(const std::string& keys, const std::string& mode) {
    std::lock_guard lock(mutex_);
    grab_.reset();
    portal_.reset();
    if (keys.empty()) return {};
    const std::optional<ShortcutKeys> parsed = parse_shortcut(keys);
    if (!parsed) return base::Error{"\"" + keys + "\" is not a shortcut: name modifiers and one key, as Ctrl+Alt+D."};
    if (mode != "toggle" && mode != "hold")
        return base::Error{"The shortcut's mode is \"toggle\" or \"hold\", not \"" + mode + "\"."};
    const ShortcutMode shortcut_mode = mode == "hold" ? ShortcutMode::hold : ShortcutMode::toggle;
    if (!environment_.wayland_display.empty() || environment_.display.empty()) {
        auto bound = PortalShortcut::bind(environment_.session_bus, *parsed, shortcut_mode, handlers_);
        if (!bound) return bound.error();
        portal_ = std::move(bound).value();
        return {};
    }
    auto grabbed = X11ShortcutGrab::grab(environment_.display, *parsed, shortcut_mode, handlers_);
    if (!grabbed) return grabbed.error();
    grab_ = std::move(grabbed).value();
    return {};
}

}  // namespace lumaro
