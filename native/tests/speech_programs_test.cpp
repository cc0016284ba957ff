// The read-aloud engine against fake speech programs placed alone on PATH.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "handler_test_support.h"

#include "lumaro/testing_support.h"
#include "speech/speech_job.h"
#include "speech/speech_state.h"
#include "speech_test_support.h"

namespace lumaro {
namespace {

using testing_support::call_stateless;

using testing_support::FakePrograms;
using Records = FakePrograms::Records;

using testing_support::row_name;

struct RateRow {
    const char* name;
    double rate;
    const char* spd_say_rate;
    const char* espeak_speed;
};

class SpeechJobRate : public ::testing::TestWithParam<RateRow> {};

TEST_P(SpeechJobRate, ReachesEveryProgramAsExactArguments) {
    const RateRow& row = GetParam();
    FakePrograms programs({"spd-say", "espeak"});
    programs.set_statuses("spd-say", "1 1");
    run_speech_job({"Good morning", "en", "female", row.rate});
    const Records expected = {
        {"spd-say", "-O"},
        {"spd-say", "-w", "-l", "en", "-t", "female1", "-r", row.spd_say_rate, "Good morning"},
        {"spd-say", "-w", "-t", "female1", "-r", row.spd_say_rate, "Good morning"},
        {"espeak", "-v", "en+f1", "-s", row.espeak_speed, "Good morning"},
    };
    EXPECT_EQ(programs.records(), expected);
}

const RateRow kRateRows[] = {
    {"normal", 1.0, "0", "175"},
    {"half", 0.5, "-50", "87"},
    {"point_eight", 0.8, "-19", "140"},
    {"one_and_a_half", 1.5, "50", "262"},
    {"double", 2.0, "100", "350"},
    {"triple", 3.0, "100", "525"},
    {"not_a_number", std::numeric_limits<double>::quiet_NaN(), "0", "0"},
    {"huge", 1e12, "100", "2147483647"},
};

INSTANTIATE_TEST_SUITE_P(Rows, SpeechJobRate, ::testing::ValuesIn(kRateRows), row_name<RateRow>);

struct FallbackRow {
    const char* name;
    std::set<std::string> installed;
    const char* spd_say_statuses;
    const char* modules;               // what spd-say -O lists; null: one real module
    std::vector<size_t> attempts_run;  // indices into the three attempts below
};

class SpeechJobFallback : public ::testing::TestWithParam<FallbackRow> {};

TEST_P(SpeechJobFallback, StopsAtTheFirstSuccess) {
    const FallbackRow& row = GetParam();
    FakePrograms programs(row.installed);
    programs.set_statuses("spd-say", row.spd_say_statuses);
    if (row.modules != nullptr) programs.set_modules(row.modules);
    run_speech_job({"Namaste", "hi", "male", 1.5});
    const Records attempts = {
        {"spd-say", "-w", "-l", "hi", "-t", "male1", "-r", "50", "Namaste"},
        {"spd-say", "-w", "-t", "male1", "-r", "50", "Namaste"},
        {"espeak", "-v", "hi+m1", "-s", "262", "Namaste"},
    };
    // The speech server is asked for its output modules first.
    Records expected;
    if (row.installed.contains("spd-say")) expected.push_back({"spd-say", "-O"});
    for (size_t index : row.attempts_run) expected.push_back(attempts.at(index));
    EXPECT_EQ(programs.records(), expected);
}

const FallbackRow kFallbackRows[] = {
    {"spd_say_speaks", {"spd-say", "espeak"}, "0", nullptr, {0}},
    {"retry_without_language_speaks", {"spd-say", "espeak"}, "1 0", nullptr, {0, 1}},
    {"spd_say_fails_twice", {"spd-say", "espeak"}, "1 1", nullptr, {0, 1, 2}},
    {"spd_say_missing", {"espeak"}, "", nullptr, {2}},
    {"any_failure_status_falls_back", {"spd-say", "espeak"}, "2 3", nullptr, {0, 1, 2}},
    {"nothing_installed", {}, "", nullptr, {}},
    // With only its dummy module the server "speaks" a notice at once: espeak must take over.
    {"server_with_only_the_dummy_module", {"spd-say", "espeak"}, "0", "OUTPUT MODULES\ndummy\n", {2}},
    {"server_listing_nothing", {"spd-say", "espeak"}, "0", "", {2}},
    {"server_with_a_real_module_beside_dummy", {"spd-say", "espeak"}, "0", "OUTPUT MODULES\ndummy\nespeak-ng\n", {0}},
};

INSTANTIATE_TEST_SUITE_P(Rows, SpeechJobFallback, ::testing::ValuesIn(kFallbackRows), row_name<FallbackRow>);

struct ResultRow {
    const char* name;
    std::set<std::string> installed;
    const char* spd_say_statuses;
    const char* espeak_statuses;
    SpeechResult expected;
};

class SpeechJobResult : public ::testing::TestWithParam<ResultRow> {};

TEST_P(SpeechJobResult, SaysHowTheSpeechEnded) {
    const ResultRow& row = GetParam();
    FakePrograms programs(row.installed);
    programs.set_statuses("spd-say", row.spd_say_statuses);
    programs.set_statuses("espeak", row.espeak_statuses);
    EXPECT_EQ(run_speech_job({"Hi", "en", "male", 1.0}), row.expected);
}

const ResultRow kResultRows[] = {
    {"spd_say_speaks", {"spd-say", "espeak"}, "0", "", {true, ""}},
    {"espeak_speaks_after_spd_say_fails", {"spd-say", "espeak"}, "1 1", "0", {true, ""}},
    {"espeak_fails_last", {"spd-say", "espeak"}, "1 1", "3", {false, "espeak exited with status 3"}},
    {"stopped_espeak_is_no_failure", {"espeak"}, "", "kill-TERM", {true, "stopped"}},
    {"crashed_espeak_is_a_failure", {"espeak"}, "", "kill-SEGV", {false, "espeak ended abnormally (signal 11)"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, SpeechJobResult, ::testing::ValuesIn(kResultRows), row_name<ResultRow>);

TEST(SpeechJobResult, NothingInstalledNamesTheProgramThatCouldNotRun) {
    FakePrograms programs({});
    const SpeechResult result = run_speech_job({"Hi", "en", "male", 1.0});
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find("espeak"), std::string::npos) << result.message;
}

TEST(SpeakText, SendsSpeechEndedWhenTheSynthesizerIsDone) {
    FakePrograms programs({"espeak"});
    programs.set_statuses("espeak", "2");
    testing_support::test_events().clear();
    EXPECT_EQ(call_stateless(SpeakRequest{"Hello", "en", "male", 1.0}), CommandOutcome::nothing());
    ASSERT_EQ(programs.wait_for_records(1).size(), 1u);
    std::vector<testing_support::RecordedEvents::Sent> sent;
    for (int i = 0; i < 500 && sent.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sent = testing_support::test_events().sent();
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "speech-ended");
    EXPECT_EQ(sent[0].detail_json, R"({"message":"espeak exited with status 2","ok":false})");
}

TEST(SpeakText, ReturnsNothingAndSpeaksOnItsOwnThread) {
    FakePrograms programs({"spd-say", "espeak"});
    programs.set_statuses("spd-say", "1 1");
    EXPECT_EQ(call_stateless(SpeakRequest{"", "auto", "Male", 2.0}), CommandOutcome::nothing());
    const Records expected = {
        {"spd-say", "-O"},
        {"spd-say", "-w", "-l", "en", "-t", "female1", "-r", "100", ""},
        {"spd-say", "-w", "-t", "female1", "-r", "100", ""},
        {"espeak", "-v", "en+f1", "-s", "350", ""},
    };
    EXPECT_EQ(programs.wait_for_records(4), expected);
}

// Each test waits for its job's last program: a job still running when the
// next test changes PATH would find that test's fakes.
TEST(SpeakText, FallsBackToEspeakWithoutSpdSay) {
    FakePrograms programs({"espeak"});
    EXPECT_EQ(call_stateless(SpeakRequest{"Hello", "hi", "female", 0.5}), CommandOutcome::nothing());
    EXPECT_EQ(programs.wait_for_records(1), (Records{{"espeak", "-v", "hi+f1", "-s", "87", "Hello"}}));
}

struct StopRow {
    const char* name;
    std::set<std::string> installed;
    const char* pkill_statuses;
    Records expected;
};

class StopSpeak : public ::testing::TestWithParam<StopRow> {};

TEST_P(StopSpeak, CancelsSpdSayThenEndsEspeak) {
    const StopRow& row = GetParam();
    FakePrograms programs(row.installed);
    programs.set_statuses("pkill", row.pkill_statuses);
    EXPECT_EQ(call_stateless(StopSpeakRequest{}), CommandOutcome::nothing());
    EXPECT_EQ(programs.records(), row.expected);
}

const StopRow kStopRows[] = {
    {"both_run_in_order", {"spd-say", "pkill"}, "0", {{"spd-say", "-C"}, {"pkill", "espeak"}}},
    {"no_espeak_running", {"spd-say", "pkill"}, "1", {{"spd-say", "-C"}, {"pkill", "espeak"}}},
    {"spd_say_missing", {"pkill"}, "0", {{"pkill", "espeak"}}},
    {"nothing_installed", {}, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, StopSpeak, ::testing::ValuesIn(kStopRows), row_name<StopRow>);

// A text past one argument's safe size: numbered sentences, about 42 bytes each.
std::string long_text(int sentences = 2000) {
    std::string text;
    for (int i = 0; i < sentences; ++i) text += "Sentence number " + std::to_string(i) + " of a long transcript. ";
    return text;
}

Records spoken_pieces(const Records& records, size_t first) {
    return Records(records.begin() + static_cast<std::ptrdiff_t>(first), records.end());
}

TEST(LongText, ReachesSpdSayInOrderedPiecesEachASafeArgument) {
    FakePrograms programs({"spd-say", "espeak"});
    const std::string text = long_text();
    EXPECT_EQ(run_speech_job({text, "en", "male", 1.0}), (SpeechResult{true, ""}));
    const Records records = programs.records();
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records.front(), (std::vector<std::string>{"spd-say", "-O"}));
    std::string joined;
    for (const auto& record : spoken_pieces(records, 1)) {
        ASSERT_EQ(record.size(), 9u);
        EXPECT_EQ(record[0], "spd-say");
        EXPECT_EQ(record[2], "-l");
        EXPECT_LE(record.back().size(), kLongestSpokenArgument);
        // Cut after a sentence, so no word is split across two pieces.
        EXPECT_TRUE(record.back().ends_with(". ")) << record.back().substr(record.back().size() - 20);
        joined += record.back();
    }
    EXPECT_EQ(joined, text);
}

TEST(LongText, ReachesEspeakThroughAFileThatIsRemovedAfterwards) {
    FakePrograms programs({"espeak"});
    std::string text = long_text();
    while (text.size() < 200000) text += text;
    EXPECT_EQ(run_speech_job({text, "hi", "female", 1.0}), (SpeechResult{true, ""}));
    const Records records = programs.records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].size(), 7u);
    EXPECT_EQ(Records{std::vector<std::string>(records[0].begin(), records[0].end() - 1)},
              (Records{{"espeak", "-v", "hi+f1", "-s", "175", "-f"}}));
    // The fake copies what it read line by line, so a line break ends the copy.
    EXPECT_EQ(programs.read_by("espeak"), text + "\n");
    EXPECT_FALSE(std::filesystem::exists(records[0].back())) << "the text file was left behind";
}

TEST(LongText, APieceThatFailsIsRetriedAndTheRestGoesOnWithoutRepeatingAnything) {
    FakePrograms programs({"spd-say", "espeak"});
    // Two pieces: the first is spoken; the second fails with the language and without it.
    programs.set_statuses("spd-say", "0 1 1");
    const std::string text = long_text(1000);
    EXPECT_EQ(run_speech_job({text, "en", "male", 1.0}), (SpeechResult{true, ""}));
    const Records records = programs.records();
    ASSERT_EQ(records.size(), 5u);
    const std::string& first = records[1].back();
    EXPECT_EQ(records[2].back(), records[3].back());
    EXPECT_EQ(records[2][2], "-l");
    EXPECT_EQ(records[3][2], "-t") << "the retry goes without the language";
    ASSERT_EQ(records[4][0], "espeak");
    EXPECT_EQ(first + records[4].back(), text);
}

TEST(LongText, StopSpeakingEndsTheJobBetweenPieces) {
    FakePrograms programs({"spd-say", "espeak"});
    SpeechState state;
    const SpeechState::Ticket ticket = state.begin();
    size_t asked = 0;
    const SpeechResult result = run_speech_job({long_text(), "en", "male", 1.0}, [&] {
        // Stop Speaking pressed while the first piece is being spoken.
        if (++asked == 2) state.stop();
        return state.stopped_since(ticket);
    });
    EXPECT_EQ(result, (SpeechResult{true, "stopped"}));
    EXPECT_EQ(programs.records().size(), 2u) << "one probe and one piece, nothing after the stop";
}

struct AvailabilityRow {
    const char* name;
    std::set<std::string> installed;
    bool available;
};

class TtsAvailability : public ::testing::TestWithParam<AvailabilityRow> {};

TEST_P(TtsAvailability, AsksWhichForBothInOrder) {
    const AvailabilityRow& row = GetParam();
    FakePrograms programs(row.installed);
    EXPECT_EQ(call_stateless(CheckTtsRequest{}), CommandOutcome::boolean(row.available));
    const Records both_asked = {{"which", "spd-say"}, {"which", "espeak"}};
    EXPECT_EQ(programs.records(), row.installed.count("which") ? both_asked : Records{});
}

const AvailabilityRow kAvailabilityRows[] = {
    {"both", {"which", "spd-say", "espeak"}, true}, {"only_espeak", {"which", "espeak"}, true},
    {"only_spd_say", {"which", "spd-say"}, true},   {"neither", {"which"}, false},
    {"no_which", {"spd-say", "espeak"}, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, TtsAvailability, ::testing::ValuesIn(kAvailabilityRows), row_name<AvailabilityRow>);

}  // namespace
}  // namespace lumaro
