#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/testing_support.h"

#include "dictation/shortcut.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing_support::row_name;

struct ParseRow {
    const char* name;
    const char* text;
    std::optional<ShortcutKeys> keys;
};

class ParseShortcut : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseShortcut, GivesModifiersAndTheKeyOrNothing) { EXPECT_EQ(parse_shortcut(GetParam().text), GetParam().keys); }

const ParseRow kParseRows[] = {
    {"ctrl_alt_letter_in_lower_case", "Ctrl+Alt+D", ShortcutKeys{"d", kControlMask | kAltMask}},
    {"any_order_and_case", "alt+SUPER+shift+x", ShortcutKeys{"x", kAltMask | kSuperMask | kShiftMask}},
    {"control_spelled_out", "Control+space", ShortcutKeys{"space", kControlMask}},
    {"a_function_key_alone", "F9", ShortcutKeys{"F9", 0}},
    {"a_key_name_keeps_its_case", "Super+Pause", ShortcutKeys{"Pause", kSuperMask}},
    {"empty", "", std::nullopt},
    {"no_key", "Ctrl+", std::nullopt},
    {"only_modifiers", "Ctrl+Alt", std::nullopt},
    {"unknown_modifier", "Hyper+d", std::nullopt},
    {"a_modifier_twice", "Ctrl+ctrl+d", std::nullopt},
    {"punctuation", "Ctrl+-", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Rows, ParseShortcut, ::testing::ValuesIn(kParseRows), row_name<ParseRow>);

// One press and release after another, each `after` the event before.
struct Step {
    bool press;
    std::chrono::milliseconds after;
    bool listening;  // for a press: whether a dictation runs at that moment
    ShortcutAction action;
};

struct PressRow {
    const char* name;
    ShortcutMode mode;
    std::vector<Step> steps;
};

class ShortcutPressesRow : public ::testing::TestWithParam<PressRow> {};

TEST_P(ShortcutPressesRow, TurnIntoDictationActions) {
    ShortcutPresses presses(GetParam().mode);
    auto at = std::chrono::steady_clock::time_point{} + 1h;
    size_t i = 0;
    for (const Step& step : GetParam().steps) {
        at += step.after;
        const ShortcutAction got = step.press ? presses.pressed(at, step.listening) : presses.released(at);
        EXPECT_EQ(got, step.action) << "step " << i;
        ++i;
    }
}

constexpr bool kPress = true;
constexpr bool kRelease = false;
using A = ShortcutAction;

const PressRow kPressRows[] = {
    {"toggle_starts_then_stops",
     ShortcutMode::toggle,
     {{kPress, 0ms, false, A::start},
      {kRelease, 50ms, true, A::none},
      {kPress, 2s, true, A::stop},
      {kRelease, 50ms, false, A::none}}},
    {"hold_to_talk", ShortcutMode::hold, {{kPress, 0ms, false, A::start}, {kRelease, 2s, true, A::stop}}},
    {"a_tap_shorter_than_the_shortest_hold_does_nothing",
     ShortcutMode::hold,
     {{kPress, 0ms, false, A::start}, {kRelease, 299ms, true, A::cancel}}},
    {"just_long_enough", ShortcutMode::hold, {{kPress, 0ms, false, A::start}, {kRelease, 300ms, true, A::stop}}},
    {"hold_while_a_dictation_started_elsewhere_runs",
     ShortcutMode::hold,
     {{kPress, 0ms, true, A::none}, {kRelease, 1s, true, A::none}}},
};

INSTANTIATE_TEST_SUITE_P(Rows, ShortcutPressesRow, ::testing::ValuesIn(kPressRows), row_name<PressRow>);

}  // namespace
}  // namespace lumaro
