#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "lumaro/testing_support.h"
#include "lumaro/vocabulary.h"
#include "transcription/commands.h"
#include "transcription/daemon_state.h"
#include "transcription_test_support.h"

namespace lumaro {
namespace {

using testing_support::fake_daemon;
using testing_support::fake_model_folder;
using testing_support::reap_and_get_killing_signal;
using testing_support::text_of;
using testing_support::transcribe_file;
using testing_support::wait_until_ended;

const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new testing_support::IgnoreSigpipe);

CommandOutcome transcribe(DaemonState& daemon, const std::string& audio_path) {
    return transcribe_file(daemon,
                           {.file_path = audio_path, .model_name = "tiny", .language = "auto", .task = "transcribe"});
}

// The echo daemon answers "<pid> <request line>".
pid_t answering_pid(const CommandOutcome& outcome) { return static_cast<pid_t>(std::stol(text_of(outcome))); }

struct ReplyRow {
    const char* name;
    const char* script;
    CommandOutcome expected;
};

const ReplyRow kReplyRows[] = {
    {"answers", "answers.sh", CommandOutcome::text(R"({"text":"hello","language":"en"})")},
    {"progress_and_blank_lines_skipped", "progress_then_result.sh",
     CommandOutcome::text(R"({"text":"after progress"})")},
    {"blanks_before_prefix_and_crlf", "crlf_and_blanks.sh", CommandOutcome::text(R"({"text":"crlf"})")},
    {"blank_after_prefix_kept", "blank_after_prefix.sh", CommandOutcome::text(R"( {"text":"spaced"})")},
    {"result_without_line_feed_then_exit", "result_without_line_feed.sh", CommandOutcome::text(R"({"text":"last"})")},
    {"invalid_utf8_replaced", "invalid_utf8.sh", CommandOutcome::text("{\"text\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\"}")},
    {"error_reply_fails_with_its_text", "error_reply.sh", CommandOutcome::failure("Model file not found")},
    {"bare_result_is_empty_success", "bare_result.sh", CommandOutcome::text("")},
    {"bare_error_is_empty_failure", "bare_error.sh", CommandOutcome::failure("")},
    {"exit_without_reply", "exits_without_reply.sh", CommandOutcome::failure("Daemon process exited unexpectedly.")},
    // The code is the app's: the page's text is the reply it always had.
    {"coded_error_reaches_the_page_without_its_code", "coded_error_reply.sh",
     CommandOutcome::text(R"({"error":"The model \"base\" is not on this computer"})")},
    // Told by its code, whoever asked for the cancel.
    {"cancelled_code_fails_with_the_message", "cancelled_reply.sh", CommandOutcome::failure("Transcription cancelled")},
};

class DaemonReply : public ::testing::TestWithParam<ReplyRow> {};

TEST_P(DaemonReply, GivesTheOutcomeOfTheFirstReplyLine) {
    DaemonState daemon(fake_daemon(GetParam().script), fake_model_folder());
    EXPECT_EQ(transcribe(daemon, "/audio/a.wav"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, DaemonReply, ::testing::ValuesIn(kReplyRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DaemonExchange, SendsTheCompactRequestLineWithMembersInOrder) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    CommandOutcome outcome = transcribe_file(daemon, {.file_path = "/tmp/my \"take\"\\\xC3\xA9.wav",
                                                      .model_name = "small.en",
                                                      .language = "hi",
                                                      .task = "translate"});
    const std::string text = text_of(outcome);
    const std::string request = text.substr(text.find(' ') + 1);
    EXPECT_EQ(request,
              "{\"audio_path\":\"/tmp/my \\\"take\\\"\\\\\xC3\xA9.wav\",\"language\":\"hi\","
              "\"model_name\":\"small.en\",\"task\":\"translate\"}");
}

TEST(DaemonExchange, StartsTheDaemonWithoutDownloadsOnTheAppsModelFolder) {
    // Models are fetched by the models manager, where the user sees it, never inside a transcription;
    // and the daemon looks for them where the app keeps them, never in a folder of its own reckoning.
    DaemonState daemon(fake_daemon("reports_arguments.sh"), "/home/me/.cache/whisper");
    EXPECT_EQ(text_of(transcribe_file(daemon, {.file_path = "/a.wav", .model_name = "base"})),
              "--no-download --model-dir /home/me/.cache/whisper");
}

TEST(DaemonExchange, ReusesTheRunningDaemon) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    EXPECT_FALSE(daemon.daemon_pid().has_value()) << "nothing starts before the first exchange";
    pid_t first = answering_pid(transcribe(daemon, "/audio/1.wav"));
    pid_t second = answering_pid(transcribe(daemon, "/audio/2.wav"));
    EXPECT_EQ(first, second);
    EXPECT_EQ(daemon.daemon_pid(), first);
}

TEST(DaemonExchange, StartsANewDaemonWhenTheOldOneDiedBetweenExchanges) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    pid_t first = answering_pid(transcribe(daemon, "/audio/1.wav"));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    wait_until_ended(first);

    pid_t second = answering_pid(transcribe(daemon, "/audio/2.wav"));
    EXPECT_NE(second, first);
    EXPECT_EQ(daemon.daemon_pid(), second);
}

TEST(DaemonExchange, EndOfStreamKillsTheDaemonAndTheNextExchangeStartsAFreshOne) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    pid_t first = answering_pid(transcribe(daemon, "/audio/1.wav"));

    // The daemon closes its output but keeps running: only our SIGKILL ends it.
    EXPECT_EQ(transcribe(daemon, "/close-stdout"), CommandOutcome::failure("Daemon process exited unexpectedly."));
    EXPECT_FALSE(daemon.daemon_pid().has_value());
    EXPECT_EQ(reap_and_get_killing_signal(first), SIGKILL);

    pid_t second = answering_pid(transcribe(daemon, "/audio/2.wav"));
    EXPECT_NE(second, first);
}

TEST(DaemonExchange, DaemonExitingBeforeItsReplyLeavesNoHandle) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    EXPECT_EQ(transcribe(daemon, "/exit-before-reply"), CommandOutcome::failure("Daemon process exited unexpectedly."));
    EXPECT_FALSE(daemon.daemon_pid().has_value());
    answering_pid(transcribe(daemon, "/audio/again.wav"));
}

TEST(DaemonExchange, FailedWriteKillsTheDaemon) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    // The daemon closes its input, answers, and keeps running.
    EXPECT_EQ(transcribe(daemon, "/close-stdin"), CommandOutcome::text("closed"));
    pid_t pid = *daemon.daemon_pid();

    EXPECT_EQ(
        transcribe(daemon, "/audio/next.wav"),
        CommandOutcome::failure("Failed to write to daemon: Broken pipe (os error 32). Process might have exited."));
    EXPECT_FALSE(daemon.daemon_pid().has_value());
    EXPECT_EQ(reap_and_get_killing_signal(pid), SIGKILL);
}

TEST(DaemonExchange, ReadsNothingBeyondTheReplyLine) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    EXPECT_EQ(transcribe(daemon, "/two-replies"), CommandOutcome::text("first"));
    // The second line was left in the pipe, so it answers the next request.
    EXPECT_EQ(transcribe(daemon, "/audio/next.wav"), CommandOutcome::text("second"));
}

TEST(DaemonExchange, MissingInterpreterStartsNothing) {
    DaemonState daemon(
        ScriptPaths{"/nonexistent/whisper-env/bin/python", testing_support::fixture("echo_daemon.sh"), ""},
        fake_model_folder());
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(transcribe(daemon, "/audio/a.wav"), CommandOutcome::failure("Python Whisper Virtual Env not found."));
        EXPECT_FALSE(daemon.daemon_pid().has_value());
    }
}

TEST(DaemonExchange, InterpreterThatCannotRunFailsWithTheSystemError) {
    testing_support::TempDir dir;  // exists, but a directory cannot be executed
    DaemonState daemon(ScriptPaths{dir.path().string(), testing_support::fixture("echo_daemon.sh"), ""},
                       fake_model_folder());
    EXPECT_EQ(transcribe(daemon, "/audio/a.wav"),
              CommandOutcome::failure("Failed to start transcribe daemon: Permission denied (os error 13)"));
    EXPECT_FALSE(daemon.daemon_pid().has_value());
}

TEST(DaemonExchange, ErrorReplyKeepsTheDaemon) {
    DaemonState daemon(fake_daemon("error_reply.sh"), fake_model_folder());
    EXPECT_TRUE(transcribe(daemon, "/audio/a.wav").failed());
    pid_t pid = *daemon.daemon_pid();
    EXPECT_EQ(::kill(pid, 0), 0) << "the daemon was left running";
}

TEST(DaemonExchange, ConcurrentCallersEachGetTheirOwnReply) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    auto caller = [&daemon](int id, int* mismatches) {
        for (int i = 0; i < 25; ++i) {
            const std::string path = "/audio/" + std::to_string(id) + "-" + std::to_string(i) + ".wav";
            std::string text = text_of(transcribe(daemon, path));
            if (text.find("\"audio_path\":\"" + path + "\"") == std::string::npos) ++*mismatches;
        }
    };
    int mismatches[2] = {0, 0};
    std::thread first(caller, 1, &mismatches[0]);
    std::thread second(caller, 2, &mismatches[1]);
    first.join();
    second.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
}

TEST(DaemonStateDestruction, KillsTheDaemonWithoutWaiting) {
    pid_t pid;
    {
        DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
        pid = answering_pid(transcribe(daemon, "/audio/a.wav"));
    }
    // The echo daemon would wait for input for ever; it ended by SIGKILL, and nobody reaped it but us.
    EXPECT_EQ(reap_and_get_killing_signal(pid), SIGKILL);
}

TEST(DaemonRequest, TextThatIsNotUtf8CannotBeEncoded) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    const CommandOutcome outcome = transcribe(daemon, "/tmp/\xFF.wav");
    ASSERT_TRUE(outcome.failed());
    const std::string message = std::get<Failure>(outcome.value()).message;
    EXPECT_EQ(message.rfind("Failed to serialize request: ", 0), 0u) << message;
    EXPECT_FALSE(daemon.daemon_pid().has_value()) << "nothing is started for a request that cannot be sent";
}

TEST(DaemonRequest, CarriesEveryFieldOfThePagesRequest) {
    const TranscribeFileRequest page{.file_path = "/a b.wav",
                                     .model_name = "tiny",
                                     .language = "hi",
                                     .task = "translate",
                                     .word_timestamps = true,
                                     .loop_guard = false,
                                     .vad = true};
    const daemon::Request file = daemon_request(page, daemon::Request::Source::file, {});
    EXPECT_EQ(file.path, "/a b.wav");
    EXPECT_EQ(file.model_name, "tiny");
    EXPECT_EQ(file.language, "hi");
    EXPECT_EQ(file.task, "translate");
    EXPECT_TRUE(file.word_timestamps);
    EXPECT_FALSE(file.loop_guard);
    EXPECT_EQ(file.vad, true);
    const daemon::Request stream = daemon_request(page, daemon::Request::Source::stream, {});
    EXPECT_EQ(stream.source, daemon::Request::Source::stream);
    EXPECT_FALSE(stream.loop_guard);
    // Live text skips what has no speech unless told otherwise; the page never tells it so.
    EXPECT_EQ(daemon_request({.file_path = "/r.wav"}, daemon::Request::Source::stream, {}).vad, std::nullopt);
    EXPECT_FALSE(file.initial_prompt);
    EXPECT_TRUE(file.replacements.empty());
    EXPECT_EQ(file.compute_type, whisper::ComputeType::float32);
}

// "Faster, slightly less exact" asks for the engine's faster compute type (which CPU gets which is the
// engine's test).
TEST(DaemonRequest, FasterLessExactAsksForTheFasterComputeType) {
    const TranscribeFileRequest page{
        .file_path = "/a.wav", .model_name = "tiny", .language = "en", .task = "transcribe", .faster_less_exact = true};
    EXPECT_EQ(daemon_request(page, daemon::Request::Source::file, {}).compute_type, whisper::faster_compute_type());
}

// The page's vocabulary and replacements reach the daemon with every later request, the vocabulary
// carried ahead of each window; an empty vocabulary sends no prompt at all.
struct SpellingRow {
    const char* name;
    const char* vocabulary;
    const char* replacements;
    const char* expected_keys;  // what the request line carries after "audio_path":...
};

const SpellingRow kSpellingRows[] = {
    {"vocabulary_and_replacements", " Lumaro Rorev \n\n Kubernetes\n", R"([["lumaro rorev", "Lumaro Rorev"]])",
     R"("carry_initial_prompt":true,"initial_prompt":"Lumaro Rorev, Kubernetes",)"
     R"("language":"auto","model_name":"tiny","replacements":[{"from":"lumaro rorev","to":"Lumaro Rorev"}],)"
     R"("task":"transcribe"})"},
    {"nothing", "\n  \n", "", R"("language":"auto","model_name":"tiny","task":"transcribe"})"},
};

class SpellingSettings : public testing::TestWithParam<SpellingRow> {};

TEST_P(SpellingSettings, ReachTheDaemon) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    DaemonTranscriber transcriber(daemon, testing_support::test_events());
    RecordingState recording(daemon.paths());
    AppServices app{recording, transcriber, daemon.paths(), testing_support::test_events()};
    const CommandResult<VocabularyFit> fit = handle(
        app, SetSpellingSettingsRequest{.vocabulary = GetParam().vocabulary, .replacements = GetParam().replacements});
    ASSERT_TRUE(fit) << fit.error().message;
    EXPECT_TRUE(fit->dropped.empty());
    const std::string reply = text_of(encode_reply(transcriber.transcribe_file(
        {.file_path = "/a.wav", .model_name = "tiny", .language = "auto", .task = "transcribe"})));
    EXPECT_EQ(reply.substr(reply.find(' ') + 1), std::string(R"({"audio_path":"/a.wav",)") + GetParam().expected_keys);
}

INSTANTIATE_TEST_SUITE_P(Rows, SpellingSettings, testing::ValuesIn(kSpellingRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SpellingSettings, ALiveRecordingCarriesThemToo) {
    const TranscribeFileRequest page{
        .file_path = "/r.wav", .model_name = "tiny", .language = "en", .task = "transcribe"};
    const Spelling spelling{.vocabulary = {"Lumaro Rorev", "Kubernetes"}, .replacements = {{"kube", "Kubernetes"}}};
    const daemon::Request stream = daemon_request(page, daemon::Request::Source::stream, spelling);
    EXPECT_EQ(daemon::encode_request(stream).value(),
              R"({"carry_initial_prompt":true,"initial_prompt":"Lumaro Rorev, Kubernetes","language":"en",)"
              R"("model_name":"tiny","replacements":[{"from":"kube","to":"Kubernetes"}],"stream_path":"/r.wav",)"
              R"("task":"transcribe"})");
}

// The entries that fit are counted by each vocabulary file in the model folder, the stricter
// deciding; with none there yet, all are sent and the engine cuts the prompt itself.
TEST(SpellingSettings, TheVocabularyFilesInTheModelFolderCountTheEntries) {
    const std::filesystem::path assets = std::filesystem::path(LUMARO_SHARED_DIR) / "whisper-assets";
    if (!std::filesystem::exists(assets / "gpt2.tiktoken")) GTEST_SKIP() << "no shared vocabularies at " << assets;
    std::vector<std::string> entries;
    for (int i = 1; i <= 150; ++i) entries.push_back("Ünïcödé" + std::to_string(i));
    testing_support::TempDir folder;
    EXPECT_EQ(entries_fitting(entries, folder.path()), entries.size());
    std::vector<size_t> counts;
    for (const char* name : {"multilingual.tiktoken", "gpt2.tiktoken"}) {
        const auto counted = whisper::vocabulary_entries_fitting(entries, assets / name);
        ASSERT_TRUE(counted) << counted.error().message;
        counts.push_back(*counted);
    }
    ASSERT_NE(counts[0], counts[1]) << "the two vocabularies should count these words apart";
    std::filesystem::copy_file(assets / "multilingual.tiktoken", folder.path() / "multilingual.tiktoken");
    EXPECT_EQ(entries_fitting(entries, folder.path()), counts[0]);
    std::filesystem::copy_file(assets / "gpt2.tiktoken", folder.path() / "gpt2.tiktoken");
    EXPECT_EQ(entries_fitting(entries, folder.path()), std::min(counts[0], counts[1]));
    EXPECT_LT(std::min(counts[0], counts[1]), entries.size());
}

// Kept across runs, for a dictation that starts the app before its page has sent them; a refused
// change keeps the file as it was.
TEST(SpellingSettings, AreKeptForTheNextRun) {
    testing_support::TempDir dir;
    const std::filesystem::path file = dir.path() / "config" / "spelling.json";
    EXPECT_FALSE(load_spelling_settings(file));
    {
        DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
        DaemonTranscriber transcriber(daemon, testing_support::test_events());
        RecordingState recording(daemon.paths());
        AppServices app{recording, transcriber, daemon.paths(), testing_support::test_events()};
        app.spelling_file = file;
        ASSERT_TRUE(handle(app, SetSpellingSettingsRequest{.vocabulary = "Rorev", .replacements = R"([["a","A"]])"}));
        EXPECT_FALSE(handle(app, SetSpellingSettingsRequest{.vocabulary = "Other", .replacements = "[1]"}));
    }
    const std::optional<SetSpellingSettingsRequest> kept = load_spelling_settings(file);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->vocabulary, "Rorev");
    EXPECT_EQ(kept->replacements, R"([["a","A"]])");

    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    DaemonTranscriber transcriber(daemon, testing_support::test_events());
    RecordingState recording(daemon.paths());
    AppServices app{recording, transcriber, daemon.paths(), testing_support::test_events()};
    ASSERT_TRUE(apply_spelling_settings(app, *kept));
    const std::string reply = text_of(encode_reply(transcriber.transcribe_file(
        {.file_path = "/a.wav", .model_name = "tiny", .language = "auto", .task = "transcribe"})));
    EXPECT_NE(reply.find(R"("initial_prompt":"Rorev")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("replacements":[{"from":"a","to":"A"}])"), std::string::npos) << reply;

    std::ofstream(file) << "[\"not an object\"]";
    EXPECT_FALSE(load_spelling_settings(file));
}

TEST(SpellingSettings, ABadReplacementIsRefusedAndTheOldOnesKept) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    DaemonTranscriber transcriber(daemon, testing_support::test_events());
    RecordingState recording(daemon.paths());
    AppServices app{recording, transcriber, daemon.paths(), testing_support::test_events()};
    ASSERT_TRUE(handle(app, SetSpellingSettingsRequest{.vocabulary = "", .replacements = R"([["a", "A"]])"}));
    const CommandResult<VocabularyFit> refused =
        handle(app, SetSpellingSettingsRequest{.vocabulary = "", .replacements = R"([["a"]])"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "The replacements cannot be used: replacement 1 is neither [\"from\", \"to\"] nor {\"from\": ..., "
              "\"to\": ...}");
    const std::string reply = text_of(encode_reply(transcriber.transcribe_file(
        {.file_path = "/a.wav", .model_name = "tiny", .language = "auto", .task = "transcribe"})));
    EXPECT_NE(reply.find(R"("replacements":[{"from":"a","to":"A"}])"), std::string::npos) << reply;
}

}  // namespace
}  // namespace lumaro
