// The dictation shortcut: its keys, parsed from the settings' text, and what a
// press and a release of it mean in each mode.
//
//   toggle: a press starts a dictation, the next press stops it.
//   hold:   a press starts, the release stops; a press shorter than
//           kShortestHold is taken for a slip and cancelled, typing nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro {

// X modifier bits, as in X.h: Shift, Control, Mod1 (Alt), Mod4 (Super).
inline constexpr unsigned kShiftMask = 1u << 0;
inline constexpr unsigned kControlMask = 1u << 2;
inline constexpr unsigned kAltMask = 1u << 3;
inline constexpr unsigned kSuperMask = 1u << 6;

struct ShortcutKeys {
    std::string key;  // an X keysym name: "d", "space", "F9"
    unsigned modifiers = 0;
    bool operator==(const ShortcutKeys&) const = default;
};

// "Ctrl+Alt+D", "Super+space", "F9": modifiers (Ctrl, Alt, Shift, Super, in
// any order and case) joined by '+', then one key. A single letter key is
// taken in lower case, as X names the key. nullopt when it is not of that form.
std::optional<ShortcutKeys> parse_shortcut(std::string_view text);

enum class ShortcutMode { toggle, hold };
enum class ShortcutAction { none, start, stop, cancel };

inline constexpr std::chrono::milliseconds kShortestHold{300};

// Turns the shortcut's presses and releases into dictation actions. The
// presses of a key held down (auto-repeat) must not reach it.
class ShortcutPresses {
public:
    explicit ShortcutPresses(ShortcutMode mode) : mode_(mode) {}
    // `listening`: whether a dictation runs now.
    ShortcutAction pressed(std::chrono::steady_clock::time_point at, bool listening);
    ShortcutAction released(std::chrono::steady_clock::time_point at);

private:
    ShortcutMode mode_;
    std::optional<std::chrono::steady_clock::time_point> held_since_;  // hold: a press that started one
};

}  // namespace lumaro
