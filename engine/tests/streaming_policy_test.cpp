// The live-transcription policy on made-up hypotheses: what is committed, what stays a tail, where the
// buffer is cut, what the prompt carries, and how the step follows the machine's speed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mel.h"
#include "streaming_policy.h"
#include "voice_gate.h"

namespace lumaro::whisper {
namespace {

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

enum class Kind { take, take_in_silence, silence, finish };

struct Step {
    Kind kind;
    std::vector<HypothesisWord> words;
    std::vector<double> segment_ends;
    double audio_end;
    // After the step:
    std::string committed;
    std::string tail;
    double buffer_start;
};

struct PolicyCase {
    const char* name;
    StreamingOptions options;
    std::vector<Step> steps;
};

StreamingOptions with_max_buffer(double seconds) {
    StreamingOptions o;
    o.max_buffer_seconds = seconds;
    return o;
}

const PolicyCase kPolicyCases[] = {
    {"first_hypothesis_is_all_tail",
     {},
     {{Kind::take, {{" hello", 0.0, 0.4}, {" world", 0.4, 0.8}}, {0.8}, 1.0, "", "hello world", 0.0}}},
    {"agreed_prefix_is_committed",
     {},
     {{Kind::take, {{" hello", 0.0, 0.4}, {" world", 0.4, 0.8}}, {}, 1.0, "", "hello world", 0.0},
      {Kind::take,
       {{" hello", 0.0, 0.4}, {" world", 0.4, 0.9}, {" again", 1.2, 1.6}},
       {},
       2.0,
       "hello world",
       " again",
       0.0}}},
    {"disagreement_commits_nothing_until_two_agree",
     {},
     {{Kind::take, {{" a", 0.0, 0.3}, {" b", 0.3, 0.6}}, {}, 1.0, "", "a b", 0.0},
      {Kind::take, {{" c", 0.0, 0.3}, {" d", 0.3, 0.6}}, {}, 2.0, "", "c d", 0.0},
      {Kind::take, {{" c", 0.0, 0.3}, {" e", 0.3, 0.6}}, {}, 3.0, "c", " e", 0.0}}},
    {"blank_words_are_ignored",
     {},
     {{Kind::take, {{" so", 0.0, 0.3}, {" ", 0.3, 0.3}, {" far", 0.4, 0.6}}, {}, 1.0, "", "so far", 0.0},
      {Kind::take, {{" so", 0.0, 0.3}, {" far", 0.4, 0.7}}, {}, 2.0, "so far", "", 0.0}}},
    {"buffer_cut_after_last_fully_committed_segment",
     {},
     {{Kind::take,
       {{" one", 0.0, 0.5}, {" two", 0.5, 1.0}, {" three", 1.2, 1.6}},
       {1.0, 1.6},
       2.0,
       "",
       "one two three",
       0.0},
      {Kind::take,
       {{" one", 0.0, 0.5}, {" two", 0.5, 1.0}, {" three", 1.2, 1.6}, {" four", 1.7, 1.9}},
       {1.0, 1.9},
       3.0,
       "one two three",
       " four",
       1.0}}},
    {"no_cut_inside_a_segment_with_pending_words",
     {},
     {{Kind::take, {{" one", 0.0, 0.5}, {" two", 0.5, 1.0}}, {1.5}, 1.0, "", "one two", 0.0},
      {Kind::take, {{" one", 0.0, 0.5}, {" two", 0.5, 1.0}, {" six", 1.1, 1.5}}, {1.5}, 2.0, "one two", " six", 0.0}}},
    {"words_before_the_committed_end_are_not_taken_again",
     {},
     {{Kind::take, {{" one", 0.0, 0.5}, {" two", 0.5, 1.0}}, {1.0}, 1.0, "", "one two", 0.0},
      {Kind::take, {{" one", 0.0, 0.5}, {" two", 0.5, 1.0}}, {1.0}, 2.0, "one two", "", 1.0},
      // The cut buffer is heard again from 1.0 s: an echo of " two" there is old, " red" new.
      {Kind::take, {{" two", 0.85, 1.0}, {" red", 1.2, 1.5}}, {1.5}, 3.0, "one two", " red", 1.0},
      {Kind::take, {{" two", 0.85, 1.0}, {" red", 1.2, 1.5}}, {1.5}, 4.0, "one two red", "", 1.5}}},
    {"words_repeated_from_the_prompt_after_a_cut_are_dropped",
     {},
     {{Kind::take, {{" see", 0.0, 0.5}, {" you", 0.5, 1.0}}, {1.0}, 1.0, "", "see you", 0.0},
      {Kind::take, {{" see", 0.0, 0.5}, {" you", 0.5, 1.0}}, {1.0}, 2.0, "see you", "", 1.0},
      {Kind::take,
       {{" see", 1.05, 1.3}, {" you", 1.3, 1.6}, {" soon", 1.6, 2.0}},
       {2.0},
       3.0,
       "see you",
       " soon",
       1.0}}},
    {"silence_with_nothing_pending_leaves_the_buffer",
     {},
     {{Kind::take, {{" a", 0.0, 0.3}}, {}, 1.0, "", "a", 0.0},
      {Kind::take, {{" a", 0.0, 0.3}}, {}, 2.0, "a", "", 0.0},
      {Kind::silence, {}, {}, 3.0, "a", "", 2.5},
      {Kind::silence, {}, {}, 4.0, "a", "", 3.5}}},
    {"tail_pending_through_silence_is_committed",
     {},
     {{Kind::take, {{" a", 0.0, 0.3}, {" b", 0.3, 0.6}}, {}, 1.0, "", "a b", 0.0},
      {Kind::take, {{" a", 0.0, 0.3}, {" c", 0.3, 0.6}}, {}, 2.0, "a", " c", 0.0},
      {Kind::take_in_silence, {{" a", 0.0, 0.3}, {" d", 0.3, 0.6}}, {}, 3.0, "a", " d", 0.0},
      {Kind::take_in_silence, {{" a", 0.0, 0.3}, {" e", 0.3, 0.6}}, {}, 4.0, "a e", "", 0.0},
      {Kind::silence, {}, {}, 5.0, "a e", "", 4.5}}},
    {"finish_commits_the_tail",
     {},
     {{Kind::take, {{" a", 0.0, 0.3}, {" b", 0.3, 0.6}}, {}, 1.0, "", "a b", 0.0},
      {Kind::finish, {{" a", 0.0, 0.3}, {" b", 0.3, 0.6}, {" c", 0.7, 0.9}}, {}, 1.2, "a b c", "", 0.0}}},
    {"finish_with_no_words_keeps_the_committed_text",
     {},
     {{Kind::take, {{" a", 0.0, 0.3}}, {}, 1.0, "", "a", 0.0},
      {Kind::take, {{" a", 0.0, 0.3}}, {}, 2.0, "a", "", 0.0},
      {Kind::finish, {}, {}, 2.5, "a", "", 0.0}}},
    {"buffer_longer_than_the_limit_commits_and_cuts",
     with_max_buffer(5.0),
     {{Kind::take, {{" x", 0.0, 1.0}}, {}, 3.0, "", "x", 0.0},
      {Kind::take, {{" y", 0.0, 1.0}, {" z", 4.0, 5.5}}, {}, 6.0, "y z", "", 5.5}}},
};

std::string policy_case_name(const testing::TestParamInfo<PolicyCase>& info) { return info.param.name; }

class StreamingPolicyTest : public testing::TestWithParam<PolicyCase> {};

TEST_P(StreamingPolicyTest, CommitsTailAndCut) {
    StreamingPolicy policy(GetParam().options);
    std::string previous;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        const Hypothesis h{step.words, step.segment_ends};
        LiveText out;
        switch (step.kind) {
            case Kind::take: out = policy.take(h, step.audio_end); break;
            case Kind::take_in_silence:
                ASSERT_TRUE(policy.wants_hypothesis(false));
                out = policy.take(h, step.audio_end, false);
                break;
            case Kind::silence:
                ASSERT_FALSE(policy.wants_hypothesis(false));
                out = policy.skip_silence(step.audio_end);
                break;
            case Kind::finish: out = policy.finish(h); break;
        }
        EXPECT_EQ(out.committed, step.committed);
        EXPECT_EQ(out.tail, step.tail);
        EXPECT_DOUBLE_EQ(policy.buffer_start(), step.buffer_start);
        // Committed text only ever grows, and what this update committed is what it added.
        EXPECT_EQ(out.committed.substr(0, previous.size()), previous);
        std::string added = previous;
        for (const HypothesisWord& w : out.newly_committed) added += w.text;
        EXPECT_EQ(trimmed(added), out.committed);
        previous = out.committed;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamingPolicyTest, testing::ValuesIn(kPolicyCases), policy_case_name);

struct PromptCase {
    const char* name;
    std::vector<std::string> words;
    size_t prompt_chars;
    std::string prompt;
};

const PromptCase kPromptCases[] = {
    {"nothing_committed", {}, 200, ""},
    {"short_text_whole", {" ask", " not", " what"}, 200, "ask not what"},
    {"long_text_cut_at_a_word", {" ask", " not", " what", " your", " country"}, 14, "your country"},
    {"cut_never_splits_a_character", {" \xC3\xA9\xC3\xA9\xC3\xA9"}, 3, "\xC3\xA9"},
};

std::string prompt_case_name(const testing::TestParamInfo<PromptCase>& info) { return info.param.name; }

class StreamingPromptTest : public testing::TestWithParam<PromptCase> {};

TEST_P(StreamingPromptTest, CarriesTheEndOfTheCommittedText) {
    StreamingOptions options;
    options.prompt_chars = GetParam().prompt_chars;
    StreamingPolicy policy(options);
    Hypothesis h;
    double t = 0.0;
    for (const std::string& w : GetParam().words) {
        h.words.push_back({w, t, t + 0.3});
        t += 0.3;
    }
    (void)policy.take(h, 1.0);
    (void)policy.take(h, 2.0);
    EXPECT_EQ(policy.prompt(), GetParam().prompt);
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamingPromptTest, testing::ValuesIn(kPromptCases), prompt_case_name);

struct StepCase {
    const char* name;
    std::vector<double> update_seconds;
    std::vector<double> steps;  // after each update
    std::vector<bool> behind;
};

const StepCase kStepCases[] = {
    {"quick_updates_keep_the_step", {0.3, 0.9, 0.1}, {1.0, 1.0, 1.0}, {false, false, false}},
    {"slow_update_widens_then_quick_ones_narrow", {1.2, 1.5, 0.5}, {1.8, 1.8, 1.0}, {true, true, false}},
    {"widening_stops_at_the_limit", {10.0, 20.0}, {8.0, 8.0}, {true, true}},
    {"narrowing_stops_at_the_configured_step", {4.0, 0.2}, {6.0, 1.0}, {true, false}},
};

std::string step_case_name(const testing::TestParamInfo<StepCase>& info) { return info.param.name; }

class StreamingStepTest : public testing::TestWithParam<StepCase> {};

TEST_P(StreamingStepTest, FollowsTheUpdateTime) {
    StreamingPolicy policy;
    for (size_t i = 0; i < GetParam().update_seconds.size(); ++i) {
        policy.timed(GetParam().update_seconds[i]);
        EXPECT_DOUBLE_EQ(policy.step(), GetParam().steps[i]) << "after update " << i;
        EXPECT_EQ(policy.behind(), GetParam().behind[i]) << "after update " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamingStepTest, testing::ValuesIn(kStepCases), step_case_name);

TEST(StreamingPolicy, AnUpdateIsDueAfterAStepOfAudio) {
    StreamingPolicy policy;
    EXPECT_FALSE(policy.update_due(0.99));
    EXPECT_TRUE(policy.update_due(1.0));
    (void)policy.take({}, 1.2);
    EXPECT_FALSE(policy.update_due(2.1));
    EXPECT_TRUE(policy.update_due(2.2));
    policy.timed(3.0);  // widened to 4.5 s
    EXPECT_FALSE(policy.update_due(5.6));
    EXPECT_TRUE(policy.update_due(5.8));
}

struct GateCase {
    const char* name;
    double amplitude;     // of a 440 Hz tone
    double tone_seconds;  // how much of the block is tone; the rest is digital silence
    double block_seconds;
    bool voiced;
};

const GateCase kGateCases[] = {
    {"digital_silence", 0.0, 0.0, 1.0, false},
    {"speech_level_tone", 0.1, 1.0, 1.0, true},         // about -23 dBFS RMS
    {"room_noise_level_tone", 0.001, 1.0, 1.0, false},  // about -63 dBFS RMS
    {"one_loud_frame_in_two_seconds", 0.1, 0.03, 2.0, true},
    {"empty_block", 0.1, 0.0, 0.0, false},
};

std::string gate_case_name(const testing::TestParamInfo<GateCase>& info) { return info.param.name; }

class VoiceGateTest : public testing::TestWithParam<GateCase> {};

TEST_P(VoiceGateTest, FindsFramesAboveTheThreshold) {
    const GateCase& c = GetParam();
    std::vector<float> samples(static_cast<size_t>(c.block_seconds * kSampleRate), 0.0f);
    const size_t tone = static_cast<size_t>(c.tone_seconds * kSampleRate);
    // The tone sits in the middle of the block, so it straddles frame boundaries.
    const size_t from = (samples.size() - tone) / 2;
    for (size_t i = 0; i < tone; ++i)
        samples[from + i] =
            static_cast<float>(c.amplitude * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / kSampleRate));
    EXPECT_EQ(has_voice(samples, -45.0), c.voiced);
}

INSTANTIATE_TEST_SUITE_P(Rows, VoiceGateTest, testing::ValuesIn(kGateCases), gate_case_name);

}  // namespace
}  // namespace lumaro::whisper
