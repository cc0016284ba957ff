// The app's recording commands with the real recorder.py, against a private
// PulseAudio server whose default source is a null sink's monitor. Speech made
// by espeak-ng is played into the sink while the app records; a fake daemon
// reports what the WAV file it receives holds. Skipped where no server can run.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handler_test_support.h"
#include "lumaro/base/child_process.h"
#include "common/paths.h"
#include "lumaro/testing_support.h"
#include "transcription/daemon_state.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::list_devices;
using testing_support::ScopedEnv;
using testing_support::start_recording;
using testing_support::stop_recording;
using testing_support::TempDir;

const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new testing_support::IgnoreSigpipe);

const fs::path kScripts = fs::path(LUMARO_NATIVE_FIXTURES) / ".." / ".." / ".." / "speech-to-text";
const fs::path kFixtures = fs::path(LUMARO_NATIVE_FIXTURES) / "capture";
constexpr const char* kSink = "lumaro_test";

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Ran {
    bool ok = false;
    std::string output;  // stdout then stderr
};

Ran run(const std::string& program, const std::vector<std::string>& args) {
    auto child = base::ChildProcess::spawn({.program = program,
                                            .args = args,
                                            .in = base::Stdio::null,
                                            .out = base::Stdio::pipe,
                                            .err = base::Stdio::pipe});
    if (!child) return {false, program + ": " + child.error().message};
    auto output = base::read_both(child.value().stdout_fd(), child.value().stderr_fd());
    auto status = child.value().wait();
    Ran ran;
    ran.ok = status.ok() && WIFEXITED(status.value()) && WEXITSTATUS(status.value()) == 0;
    if (output.ok()) ran.output = output.value().first + output.value().second;
    return ran;
}

bool on_path(const std::string& program) { return run("which", {program}).ok; }

// A PulseAudio server of our own, in a private runtime folder (mkdtemp gives
// mode 700, which PulseAudio insists on). The environment points clients at it
// and forbids autospawn, so nothing reaches a server of the machine's.
class PrivateAudioServer {
public:
    PrivateAudioServer()
        : runtime_env_("XDG_RUNTIME_DIR", runtime_.path().string()),
          home_env_("HOME", runtime_.path().string()),
          config_env_("XDG_CONFIG_HOME", (runtime_.path() / "config").string()),
          client_env_("PULSE_CLIENTCONFIG", (runtime_.path() / "client.conf").string()),
          server_env_("PULSE_SERVER", std::nullopt) {
        std::ofstream(runtime_.path() / "client.conf") << "autospawn = no\n";
        for (const char* tool : {"pulseaudio", "pactl", "paplay", "espeak-ng"}) {
            if (!on_path(tool)) {
                problem_ = std::string(tool) + " is not installed";
                return;
            }
        }
        Ran started = run("pulseaudio", {"-n", "-D", "--exit-idle-time=-1", "--system=false", "--disallow-exit",
                                         "--load=module-native-protocol-unix",
                                         std::string("--load=module-null-sink sink_name=") + kSink});
        started_ = true;
        if (!started.ok) {
            problem_ = "pulseaudio did not start: " + started.output;
            return;
        }
        Ran source = run("pactl", {"set-default-source", std::string(kSink) + ".monitor"});
        if (!source.ok) problem_ = "pactl: " + source.output;
    }

    ~PrivateAudioServer() {
        if (!started_) return;
        std::optional<pid_t> pid = server_pid();
        (void)run("pulseaudio", {"--kill"});
        if (!pid) return;
        // Daemonised, the server is not our child: it is gone once kill(pid, 0) fails.
        if (!eventually([&] { return ::kill(*pid, 0) != 0; })) ::kill(*pid, SIGKILL);
    }

    PrivateAudioServer(const PrivateAudioServer&) = delete;
    PrivateAudioServer& operator=(const PrivateAudioServer&) = delete;

    const std::optional<std::string>& problem() const { return problem_; }
    fs::path folder() const { return runtime_.path(); }

private:
    std::optional<pid_t> server_pid() const {
        std::ifstream in(runtime_.path() / "pulse" / "pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        return std::nullopt;
    }

    TempDir runtime_;
    ScopedEnv runtime_env_;
    ScopedEnv home_env_;
    ScopedEnv config_env_;
    ScopedEnv client_env_;
    ScopedEnv server_env_;
    bool started_ = false;
    std::optional<std::string> problem_;
};

std::string interpreter() {
    const fs::path venv = kScripts / "whisper-env" / "bin" / "python";
    return path_exists(venv.string()) ? venv.string() : "/usr/bin/python3";
}

class RealRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        // CI installs and starts all of these: there a missing one fails instead of skipping.
        const bool under_ci = std::getenv("CI") != nullptr;
        if (server_.problem()) {
            if (under_ci) FAIL() << "no audio server can run here: " << *server_.problem();
            GTEST_SKIP() << "no audio server can run here: " << *server_.problem();
        }
        if (!run(interpreter(), {"-c", "import pyaudio"}).ok) {
            if (under_ci) FAIL() << "PyAudio is not installed";
            GTEST_SKIP() << "PyAudio is not installed";
        }
        fs::create_directory(tmp_);
        ASSERT_TRUE(run("espeak-ng", {"-w", speech_.string(), "Recording through the app. One, two, three."}).ok);
        testing_support::test_events().clear();
    }

    static std::vector<json> sent(std::string_view name) {
        std::vector<json> found;
        for (const auto& event : testing_support::test_events().sent())
            if (event.name == name) found.push_back(json::parse(event.detail_json));
        return found;
    }

    // The recorders this test program started that are still running.
    static std::vector<pid_t> running_recorders() {
        std::vector<pid_t> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent != ::getpid() || state == 'Z') continue;
            std::ifstream cmdline(entry.path() / "cmdline");
            const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (command.find("recorder.py") != std::string::npos) found.push_back(std::stoi(name));
        }
        return found;
    }

    std::string wav_path() const { return (tmp_ / "talvik_native_mic.wav").string(); }

    // The header is written at once; a longer file means the stream delivers audio.
    void wait_for_audio() const {
        ASSERT_TRUE(eventually([&] {
            std::error_code error;
            return fs::file_size(wav_path(), error) > 44 && !error;
        })) << "the recorder captured nothing";
    }

    json stop() {
        CommandOutcome outcome =
            stop_recording(state_, daemon_, {.model_name = "tiny", .language = "en", .task = "transcribe"});
        const auto* text = std::get_if<std::string>(&outcome.value());
        if (text == nullptr) {
            ADD_FAILURE() << "the stop gave no transcription text";
            return json::object();
        }
        return json::parse(*text);
    }

    PrivateAudioServer server_;
    fs::path tmp_ = server_.folder() / "tmp";
    fs::path speech_ = server_.folder() / "speech.wav";
    ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    ScriptPaths paths_{interpreter(), (kFixtures / "fake_daemon.py").string(), (kScripts / "recorder.py").string()};
    RecordingState state_{paths_};
    DaemonState daemon_{paths_, "/nonexistent/model folder"};
};

TEST_F(RealRecorder, ListsTheServerInput) {
    CommandOutcome outcome = list_devices(paths_);
    const auto* text = std::get_if<std::string>(&outcome.value());
    ASSERT_NE(text, nullptr);
    const json listed = json::parse(*text);
    ASSERT_TRUE(listed.contains("devices")) << *text;
    bool found = false;
    for (const json& device : listed["devices"]) {
        EXPECT_TRUE(device["index"].is_number_integer());
        // The server's sources by the names the desktop gives them, not ALSA's routes to it.
        EXPECT_NE(device["name"], "pulse");
        found = found || device["name"] == "Computer sound (Null Output)";
    }
    EXPECT_TRUE(found) << *text;
}

TEST_F(RealRecorder, RecordingReachesTheDaemonAsAValidWavHoldingTheSpeech) {
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    wait_for_audio();
    EXPECT_TRUE(run("paplay", {std::string("--device=") + kSink, speech_.string()}).ok);
    const json reply = stop();
    EXPECT_EQ(reply["audio_path"], wav_path());
    EXPECT_EQ(reply["wav"]["channels"], 1);
    EXPECT_EQ(reply["wav"]["rate"], 16000);
    EXPECT_EQ(reply["wav"]["width"], 2);
    EXPECT_EQ(reply["wav"]["sizes_match"], true);
    EXPECT_GT(reply["wav"]["peak"].get<int>(), 1000) << "the recording is silence";
}

TEST_F(RealRecorder, RestartAndImmediateStopStillGiveAValidWav) {
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    wait_for_audio();
    // The first recorder dies by SIGKILL mid-recording; the second replaces its file.
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    const json reply = stop();
    ASSERT_TRUE(reply["wav"].is_object()) << reply.dump();
    EXPECT_EQ(reply["wav"]["rate"], 16000);
    EXPECT_EQ(reply["wav"]["sizes_match"], true);
}

// The page's clock runs from the start's answer to the stop; the file must hold as much.
TEST_F(RealRecorder, WavLengthMatchesTheTimeBetweenStartAndStop) {
    for (const int milliseconds : {700, 2500}) {
        SCOPED_TRACE(milliseconds);
        ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        const auto stopped = std::chrono::steady_clock::now();
        const json reply = stop();
        const double clock = std::chrono::duration<double>(stopped - started).count();
        const double held = reply["wav_frames"].get<double>() / 16000;
        EXPECT_NEAR(held, clock, 0.2) << "the clock read " << clock << " s, the file holds " << held << " s";
    }
}

TEST_F(RealRecorder, KilledRecorderIsReportedAndWhatItCapturedIsTranscribed) {
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<pid_t> recorders = running_recorders();
    ASSERT_EQ(recorders.size(), 1u);
    ASSERT_EQ(::kill(recorders[0], SIGKILL), 0);
    ASSERT_TRUE(eventually([] { return !sent("recording-ended").empty(); })) << "no recording-ended event";
    EXPECT_EQ(sent("recording-ended"),
              std::vector<json>{json({{"reason", "the recorder ended unexpectedly (signal 9)"}})});

    const json reply = stop();
    EXPECT_EQ(reply["wav"]["sizes_match"], true);
    EXPECT_GT(reply["wav_frames"].get<int>(), 16000 / 4) << "what was captured before the kill is kept";
    EXPECT_EQ(sent("recording-ended").size(), 1u);
}

TEST_F(RealRecorder, LevelEventsRiseWhileSpeechPlaysAndFallInSilence) {
    ASSERT_EQ(start_recording(state_, "default"), CommandOutcome::text("Recording started"));
    auto rms_levels = [] {
        std::vector<double> levels;
        for (const json& level : sent("input-level")) levels.push_back(level["rmsDb"].get<double>());
        return levels;
    };
    ASSERT_TRUE(eventually([&] { return rms_levels().size() >= 5; }));
    const size_t before = rms_levels().size();
    EXPECT_TRUE(run("paplay", {std::string("--device=") + kSink, speech_.string()}).ok);
    const size_t played = rms_levels().size();
    // The monitor lags a little behind the sink, so silence is awaited.
    EXPECT_TRUE(eventually([&] {
        const std::vector<double> levels = rms_levels();
        return levels.size() > played + 5 && levels.back() <= -100;
    }));
    (void)stop();
    const std::vector<double> levels = rms_levels();
    for (size_t i = 0; i < before; ++i) EXPECT_EQ(levels[i], -120) << "silence before the speech, at " << i;
    EXPECT_GT(*std::max_element(levels.begin() + before, levels.end()), -40) << "no level rose with the speech";
    EXPECT_LE(levels.back(), -100);
    EXPECT_TRUE(sent("recording-ended").empty());
}

// Reading aloud into the same private server. Only espeak is on PATH, so the
// job does not depend on a speech dispatcher: it ends with espeak, whose end
// the page hears as speech-ended.
TEST_F(RealRecorder, SpeechEndedFollowsATextSpokenIntoTheServer) {
    std::string espeak;
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        if (path_exists(std::string(folder) + "/espeak")) espeak = std::string(folder) + "/espeak";
    }
    if (espeak.empty()) GTEST_SKIP() << "espeak is not installed";
    const fs::path bin = server_.folder() / "speech-bin";
    fs::create_directories(bin);
    fs::create_symlink(espeak, bin / "espeak");
    ScopedEnv path("PATH", bin.string());
    testing_support::test_events().clear();

    EXPECT_EQ(testing_support::call_stateless(SpeakRequest{"Hello there", "en", "female", 1.5}),
              CommandOutcome::nothing());
    std::vector<testing_support::RecordedEvents::Sent> events;
    ASSERT_TRUE(eventually([&] {
        events = testing_support::test_events().sent();
        return !events.empty();
    }));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "speech-ended");
    EXPECT_EQ(json::parse(events[0].detail_json), json({{"ok", true}, {"message", ""}}));
}

}  // namespace
}  // namespace lumaro
