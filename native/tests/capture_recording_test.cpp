// The recording session with a fake recorder and a fake daemon, both Python
// scripts run by an interpreter link that a test can take away.
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handler_test_support.h"
#include "lumaro/testing_support.h"
#include "lumaro/whisper.h"
#include "transcription/daemon_state.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::start_recording;
using testing_support::stop_recording;
using testing_support::TempDir;
using testing_support::write_file;

const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new testing_support::IgnoreSigpipe);

const fs::path kFixtures = fs::path(LUMARO_NATIVE_FIXTURES) / "capture";
const fs::path kSystemPython = "/usr/bin/python3";
constexpr const char* kEnvMissing = "Python Whisper Virtual Env not found.";
constexpr const char* kNoSession = "No active recording session path found.";

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class RecordingSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kSystemPython)) GTEST_SKIP() << kSystemPython << " is needed to run the fake recorder";
        fs::create_directory(tmp_);
        fs::create_directory(dir_.path() / "env");
        restore_interpreter();
        testing_support::test_events().clear();
    }

    // The details of the events of this name sent so far.
    static std::vector<json> sent(std::string_view name) {
        std::vector<json> found;
        for (const auto& event : testing_support::test_events().sent())
            if (event.name == name) found.push_back(json::parse(event.detail_json));
        return found;
    }

    void restore_interpreter() {
        fs::remove(interpreter_);
        fs::create_symlink(kSystemPython, interpreter_);
    }

    ScriptPaths paths() const {
        return {interpreter_.string(), (kFixtures / "fake_daemon.py").string(),
                (kFixtures / "fake_recorder.py").string()};
    }

    std::string wav_path() const { return (tmp_ / "talvik_native_mic.wav").string(); }

    std::vector<json> events(const std::string& kind) const {
        std::vector<json> found;
        std::istringstream lines(read_file(wav_path() + ".log"));
        for (std::string line; std::getline(lines, line);) {
            json event = json::parse(line);
            if (event["event"] == kind) found.push_back(std::move(event));
        }
        return found;
    }

    // Waits until `count` recorders have logged `kind`, and gives those events.
    std::vector<json> wait_for(const std::string& kind, size_t count) const {
        std::vector<json> found;
        EXPECT_TRUE(eventually([&] { return (found = events(kind)).size() >= count; }))
            << "no " << count << " '" << kind << "' events";
        return found;
    }

    std::optional<json> stdin_of(int pid) const {
        for (const json& event : events("stdin"))
            if (event["pid"] == pid) return event["data"];
        return std::nullopt;
    }

    CommandOutcome stop() {
        return stop_recording(state_, daemon_, {.model_name = "tiny", .language = "en", .task = "transcribe"});
    }

    json reply_of(const CommandOutcome& outcome) const {
        const auto* text = std::get_if<std::string>(&outcome.value());
        if (text == nullptr) {
            ADD_FAILURE() << "the stop gave no transcription text";
            return json::object();
        }
        return json::parse(*text);
    }

    static int frames_written_by(int pid) { return pid % 1000 + 1; }

    int daemon_starts() const {
        std::istringstream lines(read_file(tmp_ / "fake_daemon.starts"));
        int count = 0;
        for (std::string line; std::getline(lines, line);) ++count;
        return count;
    }

    TempDir dir_;
    fs::path tmp_ = dir_.path() / "tmp";
    fs::path interpreter_ = dir_.path() / "env" / "python";
    ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    RecordingState state_{paths()};
    DaemonState daemon_{paths(), "/nonexistent/model folder"};
};

TEST_F(RecordingSession, StopBeforeAnyStartFailsAndLaunchesNothing) {
    EXPECT_EQ(stop(), CommandOutcome::failure(kNoSession));
    EXPECT_FALSE(fs::exists(wav_path() + ".log"));
    EXPECT_EQ(daemon_starts(), 0);
}

TEST_F(RecordingSession, StopTellsTheRecorderToFinishAndTranscribesItsFile) {
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    // The recorder logs "started" before its ready line, which the start awaited.
    ASSERT_EQ(events("started").size(), 1u);
    const json started = events("started").at(0);
    EXPECT_EQ(started["argv"], json({"record", wav_path(), "default"}));
    EXPECT_TRUE(started["stdout"].get<std::string>().starts_with("pipe:"));
    EXPECT_TRUE(started["stdin"].get<std::string>().starts_with("pipe:"));

    const json reply = reply_of(stop());
    EXPECT_EQ(reply["audio_path"], wav_path()) << "the file in TMPDIR is the one transcribed";
    EXPECT_EQ(reply["model_name"], "tiny");
    EXPECT_EQ(reply["language"], "en");
    EXPECT_EQ(reply["task"], "transcribe");
    EXPECT_EQ(reply["wav_frames"], frames_written_by(started["pid"]));
    // The stop waited for the recorder, so its last words are already logged.
    EXPECT_EQ(stdin_of(started["pid"]), json("\n"));
    EXPECT_TRUE(sent("recording-ended").empty()) << "a stop that was asked for is no news";
}

TEST_F(RecordingSession, ARecorderOnStandbyTakesTheNextRecordingAndAFreshOneWaitsAfterTheStop) {
    state_.enable_standby();
    state_.prepare_standby();
    for (const char* device : {"3", "default"}) {
        ASSERT_EQ(start_recording(state_, device), CommandOutcome::text("Recording started"));
        const json started = events("started").back();
        EXPECT_EQ(started["via"], "standby") << device;
        EXPECT_EQ(started["argv"], json({"record", wav_path(), device}));
        const json reply = reply_of(stop());
        EXPECT_EQ(reply["wav_frames"], frames_written_by(started["pid"])) << "the standby's file is transcribed";
    }
    EXPECT_EQ(events("started").size(), 2u);
    EXPECT_NE(events("started")[0]["pid"], events("started")[1]["pid"]);
}

TEST_F(RecordingSession, WithoutAWaitingStandbyARecorderIsStartedAsAlways) {
    state_.enable_standby();
    state_.prepare_standby();
    // The standby ends before it is needed (as one whose audio system failed would).
    std::optional<base::ChildProcess> gone = state_.take_standby();
    ASSERT_TRUE(gone.has_value());
    gone->kill_hard();
    (void)gone->wait();
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    EXPECT_EQ(events("started").back()["via"], "argv");
    (void)stop();
    // A device the line could not carry goes by the argument vector even with a standby waiting.
    ASSERT_EQ(start_recording(state_, "odd\tdevice"), CommandOutcome::text("Recording started"));
    EXPECT_EQ(events("started").back()["via"], "argv");
    EXPECT_EQ(events("started").back()["argv"], json({"record", wav_path(), "odd\tdevice"}));
    (void)stop();
}

TEST_F(RecordingSession, NoStandbyIsKeptUnlessEnabled) {
    state_.prepare_standby();
    EXPECT_FALSE(state_.take_standby().has_value());
}

TEST_F(RecordingSession, AStreamTheServerMovesIsToldToThePageAndTheRecordingGoesOn) {
    ASSERT_EQ(start_recording(state_, "moved"), CommandOutcome::text("Recording started"));
    EXPECT_TRUE(eventually([] { return !sent("recording-source-moved").empty(); }));
    EXPECT_EQ(sent("recording-source-moved"), std::vector<json>{json({{"source", "Computer sound (Headphones)"}})});
    EXPECT_TRUE(sent("recording-ended").empty());
    (void)stop();
}

class DeviceIndex : public RecordingSession, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeviceIndex, ReachesTheRecorderVerbatim) {
    ASSERT_EQ(start_recording(state_, GetParam()), CommandOutcome::text("Recording started"));
    EXPECT_EQ(wait_for("started", 1).at(0)["argv"], json({"record", wav_path(), GetParam()}));
    (void)stop();
}

INSTANTIATE_TEST_SUITE_P(Values, DeviceIndex, ::testing::Values("default", "3", "12", "odd device; $(name)"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             std::string name;
                             for (const char* c = row.param; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST_F(RecordingSession, SecondStartKillsTheFirstRecorderWhichWroteTheSamePath) {
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    const int first = wait_for("started", 1).at(0)["pid"];
    ASSERT_EQ(start_recording(state_, "2"), CommandOutcome::text("Recording started"));
    const std::vector<json> started = wait_for("started", 2);
    ASSERT_EQ(started.size(), 2u);
    const int second = started[1]["pid"];
    EXPECT_EQ(started[0]["argv"][1], started[1]["argv"][1]);

    const json reply = reply_of(stop());
    EXPECT_EQ(reply["wav_frames"], frames_written_by(second));
    EXPECT_EQ(stdin_of(second), json("\n"));
    // Killed before its input closed, the first recorder never saw the end of it.
    EXPECT_EQ(stdin_of(first), std::nullopt);
    // Reaped in the background: not even a zombie is left.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(first)); }));
}

TEST_F(RecordingSession, SecondStopTranscribesTheSameFileAgain) {
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    const int pid = wait_for("started", 1).at(0)["pid"];
    const CommandOutcome first = stop();
    const CommandOutcome second = stop();
    EXPECT_EQ(reply_of(first)["wav_frames"], frames_written_by(pid));
    EXPECT_EQ(second, first);
    EXPECT_EQ(events("started").size(), 1u);
    EXPECT_EQ(daemon_starts(), 1) << "one daemon serves both";
}

TEST_F(RecordingSession, StartWithoutTheInterpreterKeepsTheRunningRecorder) {
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    const int pid = wait_for("started", 1).at(0)["pid"];
    fs::remove(interpreter_);
    EXPECT_EQ(start_recording(state_, "default"), CommandOutcome::failure(kEnvMissing));
    restore_interpreter();

    const json reply = reply_of(stop());
    EXPECT_EQ(stdin_of(pid), json("\n")) << "still stored, so the stop told it to finish";
    EXPECT_EQ(reply["wav_frames"], frames_written_by(pid));
    EXPECT_EQ(events("started").size(), 1u);
}

TEST_F(RecordingSession, FailedLaunchAfterASuccessLeavesTheOldPathToTranscribe) {
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    const int pid = wait_for("started", 1).at(0)["pid"];
    fs::remove(interpreter_);
    write_file(interpreter_, "not a program\n");
    fs::permissions(interpreter_, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(start_recording(state_, "default"),
              CommandOutcome::failure("Failed to start recording process: Permission denied (os error 13)"));
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }))
        << "the old recorder was killed before the launch";
    restore_interpreter();

    const json reply = reply_of(stop());
    EXPECT_EQ(reply["audio_path"], wav_path());
    EXPECT_EQ(reply["wav_frames"], frames_written_by(pid));
    EXPECT_EQ(stdin_of(pid), std::nullopt);
}

TEST_F(RecordingSession, StartWithoutTheInterpreterBeforeAnySessionLeavesNone) {
    fs::remove(interpreter_);
    EXPECT_EQ(start_recording(state_, "default"), CommandOutcome::failure(kEnvMissing));
    restore_interpreter();
    EXPECT_EQ(stop(), CommandOutcome::failure(kNoSession));
    EXPECT_FALSE(fs::exists(wav_path() + ".log"));
}

struct Ending {
    const char* device;
    const char* reason;
};

class RecorderEndingByItself : public RecordingSession, public ::testing::WithParamInterface<Ending> {};

TEST_P(RecorderEndingByItself, TellsThePageAtOnceAndTheStopStillTranscribesWhatItCaptured) {
    ASSERT_EQ(start_recording(state_, GetParam().device), CommandOutcome::text("Recording started"));
    const int pid = events("started").at(0)["pid"];
    std::vector<json> ended;
    ASSERT_TRUE(eventually([&] { return !(ended = sent("recording-ended")).empty(); })) << "no recording-ended event";
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], json({{"reason", GetParam().reason}}));

    // Its input may be closed, so the line feed can meet a broken pipe.
    const json reply = reply_of(stop());
    EXPECT_EQ(reply["audio_path"], wav_path());
    EXPECT_EQ(reply["wav_frames"], frames_written_by(pid));
    EXPECT_EQ(sent("recording-ended").size(), 1u) << "the stop adds no second one";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the stop reaped it";
}

INSTANTIATE_TEST_SUITE_P(Endings, RecorderEndingByItself,
                         ::testing::Values(Ending{"gone", "the input device went away"},
                                           Ending{"crashed", "the recorder ended unexpectedly (exit status 3)"},
                                           Ending{"killed", "the recorder ended unexpectedly (signal 9)"}),
                         [](const ::testing::TestParamInfo<Ending>& row) { return std::string(row.param.device); });

TEST_F(RecordingSession, RecorderKilledByANewStartSendsNoEnding) {
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    (void)stop();
    EXPECT_TRUE(sent("recording-ended").empty());
}

struct FailedStart {
    const char* device;
    const char* message;
};

class StartThatNeverCaptures : public RecordingSession, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(StartThatNeverCaptures, FailsWithTheRecordersReasonAndKeepsThePreviousSession) {
    state_.set_ready_limit(std::chrono::milliseconds(1000));
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));

    EXPECT_EQ(start_recording(state_, GetParam().device), CommandOutcome::failure(GetParam().message));
    EXPECT_TRUE(sent("recording-ended").empty());
    // The failed recorder is gone, not left capturing.
    for (const json& started : events("started")) {
        const int pid = started["pid"];
        EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); })) << pid;
    }
    // As with any failed start after a success, the stop transcribes the previous file.
    const json reply = reply_of(stop());
    EXPECT_EQ(reply["audio_path"], wav_path());
    EXPECT_EQ(reply["wav_frames"], frames_written_by(events("started").back()["pid"]))
        << "the last recorder that wrote it";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StartThatNeverCaptures,
    ::testing::Values(FailedStart{"refused",
                                  "Recording could not start: cannot open input device 7: Invalid number of channels"},
                      FailedStart{"mute", "Recording could not start: the recorder captured no audio within 1 s"}),
    [](const ::testing::TestParamInfo<FailedStart>& row) { return std::string(row.param.device); });

TEST_F(RecordingSession, LevelLinesBecomeInputLevelEventsFlooredAndFinite) {
    ASSERT_EQ(start_recording(state_, "levels"), CommandOutcome::text("Recording started"));
    std::vector<json> levels;
    EXPECT_TRUE(eventually([&] { return (levels = sent("input-level")).size() >= 4; }));
    (void)stop();
    // Malformed and non-finite lines are dropped; what is below -120 is raised to it.
    EXPECT_EQ(sent("input-level"), (std::vector<json>{{{"rmsDb", -20.5}, {"peakDb", -3.0}},
                                                      {{"rmsDb", -120.0}, {"peakDb", -120.0}},
                                                      {{"rmsDb", -120.0}, {"peakDb", -120.0}},
                                                      {{"rmsDb", -6.25}, {"peakDb", 0.0}}}));
    EXPECT_TRUE(sent("recording-ended").empty());
}

TEST_F(RecordingSession, MissingRecorderScriptFailsTheStartWithTheExitStatus) {
    RecordingState state({interpreter_.string(), (kFixtures / "fake_daemon.py").string(),
                          (dir_.path() / "missing_recorder.py").string()});
    EXPECT_EQ(start_recording(state, "default"),
              CommandOutcome::failure("Recording could not start: the recorder ended unexpectedly (exit status 2)"));
    EXPECT_EQ(stop_recording(state, daemon_, {.model_name = "base", .language = "auto", .task = "translate"}),
              CommandOutcome::failure(kNoSession));
}

TEST_F(RecordingSession, TmpdirWithATrailingSlashGivesTheSamePath) {
    ScopedEnv slashed("TMPDIR", tmp_.string() + "/");
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    EXPECT_EQ(wait_for("started", 1).at(0)["argv"][1], wav_path());
    EXPECT_EQ(reply_of(stop())["audio_path"], wav_path());
}

// Live recordings: the fake daemon answers a stream request with LIVE lines and settles at the stop.
class LiveRecording : public RecordingSession {
protected:
    CommandOutcome start_live(const std::string& model = "tiny", bool faster_less_exact = false) {
        DaemonTranscriber transcriber(daemon_, testing_support::test_events());
        AppServices app{state_, transcriber, state_.paths(), testing_support::test_events()};
        return encode_reply(handle(app, StartLiveRecordingRequest{.device_index = "default",
                                                                  .model_name = model,
                                                                  .language = "en",
                                                                  .task = "transcribe",
                                                                  .faster_less_exact = faster_less_exact}));
    }
};

TEST_F(LiveRecording, TextArrivesWhileRecordingAndTheStopSettlesIt) {
    ASSERT_EQ(start_live(), CommandOutcome::text("Recording started"));
    std::vector<json> texts;
    EXPECT_TRUE(eventually([&] { return (texts = sent("live-text")).size() >= 2; }));
    // The line that is not an object is dropped; `seconds` is not the page's business.
    EXPECT_EQ(texts, (std::vector<json>{{{"committed", ""}, {"tail", "hel"}, {"behind", false}},
                                        {{"committed", "hello"}, {"tail", " wor"}, {"behind", true}}}));
    const int pid = wait_for("started", 1).at(0)["pid"];

    const json reply = reply_of(stop());
    EXPECT_EQ(reply["text"], "heard live");
    EXPECT_EQ(reply["stream_path"], wav_path());
    EXPECT_EQ(reply["model_name"], "tiny");
    EXPECT_EQ(reply["language"], "en");
    EXPECT_EQ(reply["stop_line"], "{\"stop\":true}\n");
    // The stop line went out only once the recorder had finished its file.
    EXPECT_EQ(stdin_of(pid), json("\n"));
    EXPECT_EQ(reply["wav_frames"], frames_written_by(pid));
    EXPECT_EQ(daemon_starts(), 1);
}

// The stream request asks for what the switch asks of a file: the engine's faster compute type, which
// is float32 (and then not sent) on a CPU without VNNI.
TEST_F(LiveRecording, TheFasterSwitchReachesTheStreamRequest) {
    for (const bool faster : {false, true}) {
        ASSERT_EQ(start_live("tiny", faster), CommandOutcome::text("Recording started"));
        const json reply = reply_of(stop());
        const whisper::ComputeType asked = faster ? whisper::faster_compute_type() : whisper::ComputeType::float32;
        EXPECT_EQ(reply.value("compute_type", "float32"), whisper::compute_type_name(asked)) << faster;
        EXPECT_EQ(reply["stream_path"], wav_path());
    }
}

TEST_F(LiveRecording, AFailedLiveTranscriptionLeavesTheWholeFileToTheStop) {
    ASSERT_EQ(start_live("broken"), CommandOutcome::text("Recording started"));
    const int pid = wait_for("started", 1).at(0)["pid"];
    const json reply =
        reply_of(stop_recording(state_, daemon_, {.model_name = "tiny", .language = "en", .task = "transcribe"}));
    EXPECT_EQ(reply["text"], "heard");
    EXPECT_EQ(reply["audio_path"], wav_path());
    EXPECT_EQ(reply["wav_frames"], frames_written_by(pid));
    EXPECT_TRUE(sent("live-text").empty());
}

TEST_F(LiveRecording, AnOrdinaryStartEndsTheLiveOne) {
    ASSERT_EQ(start_live(), CommandOutcome::text("Recording started"));
    EXPECT_TRUE(eventually([&] { return sent("live-text").size() >= 2; }));
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    const json reply = reply_of(stop());
    EXPECT_EQ(reply["text"], "heard") << "the second recording is an ordinary one";
    EXPECT_EQ(reply["audio_path"], wav_path());
    EXPECT_EQ(daemon_starts(), 1);
}

}  // namespace
}  // namespace lumaro
