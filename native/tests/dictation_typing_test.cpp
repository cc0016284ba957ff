#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/testing_support.h"

#include "dictation/clipboard_typist.h"
#include "dictation/typable_text.h"
#include "dictation/typist_choice.h"

namespace lumaro {
namespace {

using testing_support::row_name;

struct TypableRow {
    const char* name;
    std::string text;
    std::vector<char32_t> code_points;
};

class TypableText : public ::testing::TestWithParam<TypableRow> {};

TEST_P(TypableText, KeepsEveryCharacterButControls) {
    EXPECT_EQ(typable_code_points(GetParam().text), GetParam().code_points);
}

const TypableRow kTypableRows[] = {
    {"ascii", "Hi there", {'H', 'i', ' ', 't', 'h', 'e', 'r', 'e'}},
    {"accented_capitals_keep_their_case", "Üé", {0xdc, 0xe9}},
    // न म स् ते: the virama and the vowel sign are characters of their own.
    {"devanagari", "नमस्ते", {0x928, 0x92e, 0x938, 0x94d, 0x924, 0x947}},
    {"emoji_outside_the_basic_plane", "a🙂", {'a', 0x1f642}},
    {"line_feed_and_tab_are_not_sent", "a\nb\tc\r", {'a', 'b', 'c'}},
    {"escape_delete_and_c1_are_not_sent", "a\x1b[2J\x7f\xc2\x85z", {'a', '[', '2', 'J', 'z'}},
    {"invalid_bytes_become_the_replacement_character",
     "a\xff"
     "b",
     {'a', 0xfffd, 'b'}},
    {"empty", "", {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, TypableText, ::testing::ValuesIn(kTypableRows), row_name<TypableRow>);

TEST(TypableText, RoundTripsThroughUtf8) {
    const std::string text = "Grüße, नमस्ते 🙂 ok";
    EXPECT_EQ(utf8_of(typable_code_points(text)), text);
}

struct KeysymRow {
    const char* name;
    char32_t code_point;
    uint32_t keysym;
};

class Keysym : public ::testing::TestWithParam<KeysymRow> {};

TEST_P(Keysym, IsLatin1OrUnicode) { EXPECT_EQ(keysym_for(GetParam().code_point), GetParam().keysym); }

const KeysymRow kKeysymRows[] = {
    {"space", ' ', 0x20},
    {"tilde", '~', 0x7e},
    {"no_break_space", 0xa0, 0xa0},
    {"capital_u_diaeresis", 0xdc, 0xdc},
    {"y_diaeresis_last_of_latin1", 0xff, 0xff},
    {"oe_ligature_past_latin1", 0x153, 0x1000153},
    {"devanagari_na", 0x928, 0x1000928},
    {"emoji", 0x1f642, 0x101f642},
};

INSTANTIATE_TEST_SUITE_P(Rows, Keysym, ::testing::ValuesIn(kKeysymRows), row_name<KeysymRow>);

struct RecordingClipboard : Clipboard {
    std::vector<std::string> texts;
    bool refuse = false;
    base::Result<void> set_text(std::string text) override {
        if (refuse) return base::Error{"no clipboard"};
        texts.push_back(std::move(text));
        return {};
    }
};

struct RecordingNotifier : Notifier {
    std::vector<std::string> bodies;
    void notify(std::string, std::string body) override { bodies.push_back(std::move(body)); }
};

TEST(ClipboardTypist, PutsTheWholeDictationOnTheClipboardOnceAtItsEnd) {
    RecordingClipboard clipboard;
    RecordingNotifier notifier;
    ClipboardTypist typist(clipboard, notifier);
    ASSERT_TRUE(typist.begin());
    ASSERT_TRUE(typist.type("Grüße "));
    ASSERT_TRUE(typist.type("नमस्ते\n🙂"));
    EXPECT_TRUE(clipboard.texts.empty());
    ASSERT_TRUE(typist.end(true));
    EXPECT_EQ(clipboard.texts, std::vector<std::string>{"Grüße नमस्ते🙂"});
    EXPECT_EQ(notifier.bodies, std::vector<std::string>{"Dictated text is on the clipboard: press Ctrl+V to paste"});

    // The next dictation starts afresh.
    ASSERT_TRUE(typist.begin());
    ASSERT_TRUE(typist.type("again"));
    ASSERT_TRUE(typist.end(false));
    EXPECT_EQ(clipboard.texts.back(), "again");
}

TEST(ClipboardTypist, AnEmptyDictationLeavesTheClipboardAlone) {
    RecordingClipboard clipboard;
    RecordingNotifier notifier;
    ClipboardTypist typist(clipboard, notifier);
    ASSERT_TRUE(typist.begin());
    ASSERT_TRUE(typist.type("\n"));
    ASSERT_TRUE(typist.end(false));
    EXPECT_TRUE(clipboard.texts.empty());
    EXPECT_TRUE(notifier.bodies.empty());
}

TEST(ClipboardTypist, AClipboardThatRefusesIsReportedAndNothingIsAnnounced) {
    RecordingClipboard clipboard;
    clipboard.refuse = true;
    RecordingNotifier notifier;
    ClipboardTypist typist(clipboard, notifier);
    ASSERT_TRUE(typist.begin());
    ASSERT_TRUE(typist.type("words"));
    const base::Result<void> ended = typist.end(false);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "no clipboard");
    EXPECT_TRUE(notifier.bodies.empty());
}

struct ChoiceRow {
    const char* name;
    TypingEnvironment environment;
    const char* typist;
};

class TypistChoice : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(TypistChoice, FallsBackToTheClipboard) {
    RecordingClipboard clipboard;
    RecordingNotifier notifier;
    EXPECT_EQ(choose_typist(GetParam().environment, clipboard, notifier)->name(), GetParam().typist);
}

// XTest, the virtual keyboard and the portal are chosen in the window tests,
// where there is an X server, a compositor and a portal. No row may reach the
// desktop's own bus: the portal there would be chosen.
constexpr const char* kNoBus = "unix:path=/nonexistent/bus";
const ChoiceRow kChoiceRows[] = {
    {"no_display_at_all", {.session_bus = kNoBus}, "clipboard"},
    {"an_x_display_that_cannot_be_opened", {.display = ":65533", .session_bus = kNoBus}, "clipboard"},
    {"wayland_even_with_xwayland",
     {.display = ":0", .wayland_display = "/nonexistent/wayland-0", .session_bus = kNoBus},
     "clipboard"},
};

INSTANTIATE_TEST_SUITE_P(Rows, TypistChoice, ::testing::ValuesIn(kChoiceRows), row_name<ChoiceRow>);

}  // namespace
}  // namespace lumaro
