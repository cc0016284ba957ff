// The suspect-passage detector on tables of hand-made segments: each reason, and the repetition
// people really say (a "no, no, no", a refrain, a list, an echo) that must stay unmarked.
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "suspects.h"

namespace lumaro::whisper {
namespace {

constexpr int32_t kSpecial = 1000;  // tokens from here on are timestamps

// Words become token ids, the same word the same id, with timestamps around them.
std::vector<int32_t> tokens_of(const std::string& text) {
    std::map<std::string, int32_t> ids;
    std::vector<int32_t> out{kSpecial};
    std::istringstream words(text);
    for (std::string w; words >> w;) out.push_back(ids.emplace(w, static_cast<int32_t>(ids.size())).first->second);
    out.push_back(kSpecial + 50);
    return out;
}

Segment seg(double start, double end, const std::string& text, int32_t seek = 0, double logprob = -0.3) {
    Segment s;
    s.seek = seek;
    s.start = start;
    s.end = end;
    s.text = text.empty() ? "" : " " + text;
    if (!text.empty()) s.tokens = tokens_of(text);
    s.avg_logprob = logprob;
    return s;
}

std::string repeat(const std::string& phrase, int times, const std::string& between = " ") {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i ? between : "") + phrase;
    return out;
}

using R = SuspectReason;
using Marks = std::vector<std::optional<R>>;
const std::optional<R> ok;

struct Case {
    const char* name;
    std::vector<Segment> segments;
    Marks want;
    std::vector<SpeechSpan> speech = {{0.0, 1e9}};
    bool whole_recording = true;
};

class SuspectTable : public testing::TestWithParam<Case> {};

TEST_P(SuspectTable, MarksWhatLooksInvented) {
    const Case& c = GetParam();
    const SuspectOptions options{
        .first_special_token = kSpecial, .speech = &c.speech, .whole_recording = c.whole_recording};
    EXPECT_EQ(find_suspects(c.segments, options), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, SuspectTable,
    testing::Values(Case{"phrase_loop", {seg(0, 9, repeat("the cat sat", 6))}, {R::loop}},
                    Case{"word_loop", {seg(0, 9, repeat("again", 12))}, {R::loop}},
                    Case{"loop_after_speech",
                         {seg(0, 4, "hello there"), seg(4, 9, "so " + repeat("we will go", 6) + " now")},
                         {ok, R::loop}},
                    Case{"same_text_three_times",
                         {seg(0, 2, "Thank you."), seg(2, 4, "Thank you."), seg(4, 6, "Thank you.")},
                         {ok, R::repeated_text, R::repeated_text}},
                    Case{"same_text_punctuated_apart",
                         {seg(0, 2, "Thank you."), seg(2, 4, "thank you"), seg(4, 6, "Thank you!")},
                         {ok, R::repeated_text, R::repeated_text}},
                    Case{
                        "run_across_an_empty_segment",
                        {seg(0, 2, "go on"), seg(2, 2, ""), seg(2, 4, "go on"), seg(4, 6, "go on"), seg(6, 8, "go on")},
                        {ok, ok, R::repeated_text, R::repeated_text, R::repeated_text}},
                    Case{"empty_segments_piling_up",
                         {seg(5.0, 5.0, ""), seg(5.0, 5.0, ""), seg(5.2, 5.2, "so"), seg(5.4, 5.46, "")},
                         {ok, R::stacked, R::stacked, R::stacked}},
                    Case{"text_over_silence",
                         {seg(0, 4, "hello there"), seg(10, 12, "thank you for watching")},
                         {ok, R::no_speech},
                         {{0.0, 5.0}}},
                    Case{"unlikely_window",
                         {seg(0, 9, "one", 0, -0.3), seg(30, 39, "two", 3000, -0.4), seg(60, 69, "three", 6000, -0.35),
                          seg(90, 99, "four", 9000, -2.0)},
                         {ok, ok, ok, R::low_confidence}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Speech, SuspectTable,
    testing::Values(
        Case{"no_no_no", {seg(0, 2, repeat("no", 3, " , "))}, {ok}},
        Case{"no_six_times", {seg(0, 3, repeat("no", 6, " , "))}, {ok}},
        Case{"la_eight_times", {seg(0, 4, repeat("la", 8))}, {ok}},
        Case{"refrain_in_a_segment", {seg(0, 6, repeat("let it be", 3, " , "))}, {ok}},
        Case{"counted_list", {seg(0, 6, "one , two , three , four , five , six , seven , eight , nine , ten")}, {ok}},
        Case{"echo_twice", {seg(0, 2, "Really?"), seg(2, 3, "Really?"), seg(3, 6, "Yes, really.")}, {ok, ok, ok}},
        Case{"refrain_between_verses",
             {seg(0, 4, "Let it be."), seg(4, 8, "Whisper words of wisdom."), seg(8, 12, "Let it be."),
              seg(12, 16, "Speaking words of wisdom."), seg(16, 20, "Let it be.")},
             {ok, ok, ok, ok, ok}},
        Case{"short_answers_apart", {seg(0, 0.1, "Yes."), seg(3, 3.05, "No."), seg(6, 6.1, "Yes.")}, {ok, ok, ok}},
        Case{"two_short_at_once", {seg(5, 5, "Oh."), seg(5, 5.1, "Ah.")}, {ok, ok}},
        Case{"speech_at_the_edge", {seg(5.05, 7, "right after")}, {ok}, {{0.0, 5.0}}},
        Case{"empty_text_over_silence", {seg(10, 12, "")}, {ok}, {{0.0, 5.0}}},
        Case{"low_window_among_two", {seg(0, 9, "one", 0, -0.3), seg(30, 39, "two", 3000, -2.5)}, {ok, ok}},
        Case{"a_little_below_the_rest",
             {seg(0, 9, "one", 0, -0.3), seg(30, 39, "two", 3000, -0.4), seg(60, 69, "three", 6000, -1.2)},
             {ok, ok, ok}},
        Case{"judged_before_the_recording_ends",
             {seg(0, 9, "one", 0, -0.3), seg(30, 39, "two", 3000, -0.4), seg(60, 69, "three", 6000, -0.35),
              seg(90, 99, "four", 9000, -2.0)},
             {ok, ok, ok, ok},
             {{0.0, 1e9}},
             false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SuspectTest, NoSpeechNeedsSpans) {
    const std::vector<Segment> segments{seg(10, 12, "thank you for watching")};
    EXPECT_EQ(find_suspects(segments, {.first_special_token = kSpecial}), Marks{ok});
}

TEST(TokenLoopTest, GivesTheCopiesAfterTheFirst) {
    const std::vector<int32_t> tokens{7, 8, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 9};
    const std::optional<TokenLoop> loop = find_token_loop(tokens);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->begin, 5u);
    EXPECT_EQ(loop->end, 20u);
    EXPECT_FALSE(find_token_loop(std::vector<int32_t>{1, 2, 1, 2, 1, 2, 4}));
}

TEST(SuspectTest, NamesOnTheWire) {
    EXPECT_EQ(suspect_json({SuspectReason::repeated_text, SuspectAction::dropped}).dump(),
              R"({"reason":"repeated_text","action":"dropped"})");
    EXPECT_EQ(suspect_json({SuspectReason::no_speech, SuspectAction::kept}).dump(),
              R"({"reason":"no_speech","action":"kept"})");
    EXPECT_EQ(suspect_json({SuspectReason::loop, SuspectAction::redecoded}).dump(),
              R"({"reason":"loop","action":"redecoded"})");
}

}  // namespace
}  // namespace lumaro::whisper
