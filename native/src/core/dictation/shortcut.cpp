#include "dictation/shortcut.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace lumaro {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<unsigned> modifier_of(std::string_view name) {
    const std::string word = lower(name);
    if (word == "ctrl" || word == "control") return kControlMask;
    if (word == "alt") return kAltMask;
    if (word == "shift") return kShiftMask;
    if (word == "super") return kSuperMask;
    return std::nullopt;
}

}  // namespace

std::optional<ShortcutKeys> parse_shortcut(std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t plus = text.find('+', start);
        parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    ShortcutKeys keys;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::optional<unsigned> modifier = modifier_of(parts[i]);
        if (!modifier || (keys.modifiers & *modifier) != 0) return std::nullopt;
        keys.modifiers |= *modifier;
    }
    const std::string_view key = parts.back();
    if (key.empty() || modifier_of(key) ||
        !std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
        return std::nullopt;
    keys.key = key.size() == 1 ? lower(key) : std::string(key);
    return keys;
}

ShortcutAction ShortcutPresses::pressed(std::chrono::steady_clock::time_point at, bool listening) {
    if (mode_ == ShortcutMode::toggle) return listening ? ShortcutAction::stop : ShortcutAction::start;
    if (listening) return ShortcutAction::none;  // started elsewhere: the release of this press decides nothing
    held_since_ = at;
    return ShortcutAction::start;
}

ShortcutAction ShortcutPresses::released(std::chrono::steady_clock::time_point at) {
    if (mode_ == ShortcutMode::toggle || !held_since_) return ShortcutAction::none;
    const auto held = at - *held_since_;
    held_since_.reset();
    return held < kShortestHold ? ShortcutAction::cancel : ShortcutAction::stop;
}

}  // namespace lumaro
