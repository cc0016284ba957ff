// The five capture and speech commands called the way the page calls them:
// by name, with JSON arguments, through the bridge's dispatcher.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_services.h"
#include "handler_test_support.h"
#include "transcription/commands.h"
#include "lumaro/testing_support.h"
#include "speech_test_support.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakePrograms;
using testing_support::ScopedEnv;
using testing_support::TempDir;

const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new testing_support::IgnoreSigpipe);

const fs::path kCapture = fs::path(LUMARO_NATIVE_FIXTURES) / "capture";

class ThroughTheBridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(paths_.python_env)) GTEST_SKIP() << paths_.python_env << " is needed for the fake recorder";
        fs::create_directory(tmp_);
    }

    CommandOutcome call(AppServices& services, std::string_view name, const json& args) {
        return run_command(services, name, args_from_json(args));
    }

    CommandOutcome call(std::string_view name, const json& args) { return call(services_, name, args); }

    TempDir dir_;
    fs::path tmp_ = dir_.path() / "tmp";
    ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    ScriptPaths paths_{"/usr/bin/python3", (kCapture / "fake_daemon.py").string(),
                       (kCapture / "fake_recorder.py").string()};
    RecordingState recording_{paths_};
    DaemonState daemon_{paths_, "/nonexistent/model folder"};
    DaemonTranscriber transcriber_{daemon_, testing_support::test_events()};
    AppServices services_{recording_, transcriber_, paths_, testing_support::test_events()};
};

TEST_F(ThroughTheBridge, RecordingStartsAndStopsWithTheTranscript) {
    const std::string wav_path = (tmp_ / "talvik_native_mic.wav").string();
    EXPECT_EQ(call("stop_native_recording", {{"modelName", "base"}, {"language", "hi"}, {"task", "translate"}}),
              CommandOutcome::failure("No active recording session path found."));

    const CommandOutcome started = call("start_native_recording", {{"deviceIndex", "3"}});
    EXPECT_EQ(outcome_to_json(started), "\"Recording started\"");
    // Let the fake recorder get going, so the stop has something to collect.
    ASSERT_TRUE(testing_support::eventually_exists(wav_path + ".log"));

    const CommandOutcome stopped =
        call("stop_native_recording", {{"modelName", "base"}, {"language", "hi"}, {"task", "translate"}});
    const json reply = json::parse(json::parse(outcome_to_json(stopped)).get<std::string>());
    EXPECT_EQ(reply["audio_path"], wav_path);
    EXPECT_EQ(reply["model_name"], "base");
    EXPECT_EQ(reply["language"], "hi");
    EXPECT_EQ(reply["task"], "translate");
    EXPECT_TRUE(reply["wav_frames"].is_number_integer());
}

TEST_F(ThroughTheBridge, DeviceListIsTheScriptsOutput) {
    const ScriptPaths lister{"/bin/sh", "", (kCapture / "fake_lister.sh").string()};
    AppServices services{recording_, transcriber_, lister, testing_support::test_events()};
    ScopedEnv behaviour("FAKE_LISTER", "noisy_stderr");
    EXPECT_EQ(outcome_to_json(call(services, "list_audio_devices", json::object())),
              json("{\"devices\": [{\"index\": 3, \"name\": \"pulse\"}]}\n").dump());
}

TEST_F(ThroughTheBridge, SpeechCommandsAnswerNullOrABoolean) {
    FakePrograms programs({"spd-say", "espeak", "pkill", "which"});
    // The page may send the rate as an integer.
    const CommandOutcome spoken =
        call("speak_text", {{"text", "Hello"}, {"language", "mr"}, {"gender", "male"}, {"rate", 1}});
    EXPECT_EQ(outcome_to_json(spoken), "null");
    EXPECT_EQ(
        programs.wait_for_records(2),
        (FakePrograms::Records{{"spd-say", "-O"}, {"spd-say", "-w", "-l", "mr", "-t", "male1", "-r", "0", "Hello"}}));

    EXPECT_EQ(outcome_to_json(call("stop_speak", json::object())), "null");
    EXPECT_EQ(outcome_to_json(call("check_tts_availability", json::object())), "true");
    const FakePrograms::Records expected = {
        {"spd-say", "-O"},    {"spd-say", "-w", "-l", "mr", "-t", "male1", "-r", "0", "Hello"},
        {"spd-say", "-C"},    {"pkill", "espeak"},
        {"which", "spd-say"}, {"which", "espeak"}};
    EXPECT_EQ(programs.records(), expected);
}

}  // namespace
}  // namespace lumaro
