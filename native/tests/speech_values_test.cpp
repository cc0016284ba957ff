#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/testing_support.h"

#include "speech/speech_values.h"

namespace lumaro {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

using testing_support::row_name;

struct RateRow {
    const char* name;
    double rate;
    std::int32_t spd_say_rate;
    std::int32_t espeak_speed;
};

class SpeechRate : public ::testing::TestWithParam<RateRow> {};

TEST_P(SpeechRate, GivesBothProgramsTheirValue) {
    const RateRow& row = GetParam();
    EXPECT_EQ(spd_say_rate(row.rate), row.spd_say_rate);
    EXPECT_EQ(espeak_speed(row.rate), row.espeak_speed);
}

const RateRow kRateRows[] = {
    {"normal", 1.0, 0, 175},
    {"half", 0.5, -50, 87},
    // (0.8 - 1.0) * 100 is -19.999999999999996: truncation gives -19, not -20.
    {"point_eight", 0.8, -19, 140},
    {"one_and_a_half", 1.5, 50, 262},
    {"double", 2.0, 100, 350},
    {"triple_clamped_for_spd_say_only", 3.0, 100, 525},
    {"zero", 0.0, -100, 0},
    {"negative", -1.0, -100, -175},
    {"not_a_number", kNaN, 0, 0},
    {"huge_saturates", 1e300, 100, kMax},
    {"hugely_negative_saturates", -1e300, -100, kMin},
    {"infinity", kInfinity, 100, kMax},
    {"minus_infinity", -kInfinity, -100, kMin},
    // 12271519 * 175 = 2147515825 just passes the 32-bit limit.
    {"just_past_the_limit", 12271519.0, 100, kMax},
};

INSTANTIATE_TEST_SUITE_P(Rows, SpeechRate, ::testing::ValuesIn(kRateRows), row_name<RateRow>);

TEST(SaturatingInt32, TruncatesTowardZeroAndSaturates) {
    EXPECT_EQ(saturating_int32(2.9), 2);
    EXPECT_EQ(saturating_int32(-2.9), -2);
    EXPECT_EQ(saturating_int32(-0.5), 0);
    EXPECT_EQ(saturating_int32(2147483647.9), kMax);
    EXPECT_EQ(saturating_int32(2147483648.0), kMax);
    EXPECT_EQ(saturating_int32(-2147483648.9), kMin);
    EXPECT_EQ(saturating_int32(-2147483649.0), kMin);
    EXPECT_EQ(saturating_int32(kNaN), 0);
}

struct VoiceRow {
    const char* name;
    const char* language;
    const char* gender;
    const char* language_code;
    const char* voice_type;
    const char* espeak_voice;
};

class SpeechVoice : public ::testing::TestWithParam<VoiceRow> {};

TEST_P(SpeechVoice, FollowsTheExactChoices) {
    const VoiceRow& row = GetParam();
    EXPECT_EQ(speech_language_code(row.language), row.language_code);
    EXPECT_EQ(speech_voice_type(row.gender), row.voice_type);
    EXPECT_EQ(espeak_voice(row.language, row.gender), row.espeak_voice);
}

const VoiceRow kVoiceRows[] = {
    {"english_female", "en", "female", "en", "female1", "en+f1"},
    {"english_male", "en", "male", "en", "male1", "en+m1"},
    {"hindi_male", "hi", "male", "hi", "male1", "hi+m1"},
    {"hindi_female", "hi", "female", "hi", "female1", "hi+f1"},
    {"marathi_speaks_english_in_espeak", "mr", "male", "mr", "male1", "en+m1"},
    {"auto_is_english", "auto", "female", "en", "female1", "en+f1"},
    {"upper_case_language_is_english", "HI", "male", "en", "male1", "en+m1"},
    {"capitalised_male_is_female", "en", "Male", "en", "female1", "en+f1"},
    {"empty_gender_is_female", "hi", "", "hi", "female1", "hi+f1"},
    {"empty_language_is_english", "", "male", "en", "male1", "en+m1"},
};

INSTANTIATE_TEST_SUITE_P(Rows, SpeechVoice, ::testing::ValuesIn(kVoiceRows), row_name<VoiceRow>);

TEST(SpeechAttempts, AreSpdSayWithLanguageThenWithoutThenEspeak) {
    const SpeechJob job{"Read this; rm -rf / \"quoted\"", "mr", "male", 0.8};
    const std::vector<SpeechCommand> expected = {
        {"spd-say", {"-w", "-l", "mr", "-t", "male1", "-r", "-19", "Read this; rm -rf / \"quoted\""}},
        {"spd-say", {"-w", "-t", "male1", "-r", "-19", "Read this; rm -rf / \"quoted\""}},
        {"espeak", {"-v", "en+m1", "-s", "140", "Read this; rm -rf / \"quoted\""}},
    };
    EXPECT_EQ(speech_attempts(job), expected);
}

struct TextRow {
    const char* name;
    const char* text;
    bool options_ended;
};

class SpeechText : public ::testing::TestWithParam<TextRow> {};

TEST_P(SpeechText, IsTheLastArgumentAndNeverAnOption) {
    const TextRow& row = GetParam();
    for (const SpeechCommand& attempt : speech_attempts({row.text, "en", "female", 1.0})) {
        ASSERT_GE(attempt.args.size(), 2u);
        EXPECT_EQ(attempt.args.back(), row.text) << attempt.program;
        EXPECT_EQ(attempt.args[attempt.args.size() - 2] == "--", row.options_ended) << attempt.program;
    }
}

const TextRow kTextRows[] = {
    {"plain", "Hello there", false},   {"dash_inside", "well - maybe", false},
    {"list_item", "- item one", true}, {"looks_like_an_option", "-w/home/someone/.profile", true},
    {"double_dash", "--help", true},   {"only_a_dash", "-", true},
};

INSTANTIATE_TEST_SUITE_P(Rows, SpeechText, ::testing::ValuesIn(kTextRows), row_name<TextRow>);

TEST(SpeechAttempts, PassAnEmptyTextAsAnEmptyLastArgument) {
    const std::vector<SpeechCommand> attempts = speech_attempts({"", "en", "female", 1.0});
    ASSERT_EQ(attempts.size(), 3u);
    for (const SpeechCommand& attempt : attempts) {
        ASSERT_FALSE(attempt.args.empty());
        EXPECT_EQ(attempt.args.back(), "");
    }
    EXPECT_EQ(attempts[2].args.size(), 5u);
}

struct PiecesRow {
    const char* name;
    std::string text;
    size_t limit;
    std::vector<std::string> pieces;
};

class SpeechPieces : public ::testing::TestWithParam<PiecesRow> {};

TEST_P(SpeechPieces, JoinBackIntoTheTextWithinTheLimit) {
    const PiecesRow& row = GetParam();
    const std::vector<std::string> pieces = speech_pieces(row.text, row.limit);
    EXPECT_EQ(pieces, row.pieces);
    std::string joined;
    for (const std::string& piece : pieces) {
        EXPECT_LE(piece.size(), row.limit);
        joined += piece;
    }
    EXPECT_EQ(joined, row.text);
}

const PiecesRow kPiecesRows[] = {
    {"empty_is_one_empty_piece", "", 16, {""}},
    {"short_is_whole", "Short text.", 16, {"Short text."}},
    {"exactly_the_limit_is_whole", "0123456789abcdef", 16, {"0123456789abcdef"}},
    {"cut_after_a_sentence", "One two. Three four five six.", 16, {"One two. ", "Three four five ", "six."}},
    {"cut_after_a_line_break", "Heading\nbody of the text", 12, {"Heading\n", "body of the ", "text"}},
    {"cut_after_a_space_without_sentences", "alpha beta gamma delta", 12, {"alpha beta ", "gamma delta"}},
    // No space to cut at: a cut inside a word, never inside a character (three bytes each).
    {"devanagari_never_split", "नमस्ते", 8, {"नम", "स्", "ते"}},
    {"emoji_never_split", "😀😀😀", 6, {"😀", "😀", "😀"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, SpeechPieces, ::testing::ValuesIn(kPiecesRows), row_name<PiecesRow>);

struct ModulesRow {
    const char* name;
    const char* listed;
    bool can_speak;
};

class SpeechServerModules : public ::testing::TestWithParam<ModulesRow> {};

TEST_P(SpeechServerModules, CountOnlyModulesThatMakeSound) {
    EXPECT_EQ(speech_server_can_speak(GetParam().listed), GetParam().can_speak);
}

const ModulesRow kModulesRows[] = {
    {"espeak_ng", "OUTPUT MODULES\nespeak-ng\n", true},
    {"several", "OUTPUT MODULES\nespeak-ng\nfestival\ndummy\n", true},
    {"only_dummy", "OUTPUT MODULES\ndummy\n", false},
    {"heading_only", "OUTPUT MODULES\n", false},
    {"nothing", "", false},
    {"crlf_and_spaces", "OUTPUT MODULES\r\n  dummy \r\n", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, SpeechServerModules, ::testing::ValuesIn(kModulesRows), row_name<ModulesRow>);

}  // namespace
}  // namespace lumaro
