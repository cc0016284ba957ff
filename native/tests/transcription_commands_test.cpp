#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lumaro/testing_support.h"
#include "transcription/base64.h"
#include "transcription/commands.h"
#include "transcription/temp_audio.h"
#include "transcription_test_support.h"

namespace lumaro {
namespace {

using testing_support::fake_daemon;
using testing_support::fake_model_folder;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::text_of;
using testing_support::transcribe_base64;
using testing_support::transcribe_file;
using testing_support::write_file;

const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new testing_support::IgnoreSigpipe);

struct DecodeRow {
    const char* name;
    std::string audio_base64;
    std::string expected;
};

const DecodeRow kDecodeRows[] = {
    {"data_url_any_media_type", "data:application/x-anything;codecs=opus;base64,SGVsbG8sIHdvcmxk", "Hello, world"},
    {"data_url_without_base64_marker", "data:,Zm9v", "foo"},
    {"no_comma_decoded_whole", "SGVsbG8=", "Hello"},
    {"empty_payload", "data:audio/wav;base64,", ""},
    {"empty_text", "", ""},
    {"only_first_comma_counts", "data:x,SGVs,bG8=", "Hello"},
    {"line_breaks_and_blanks_ignored", "SGVs\nbG8s\r\nIHdv cmxk\t", "Hello, world"},
    {"blanks_inside_groups", "SG Vsb G8s", "Hello,"},
    {"equals_in_the_middle_ends_decoding", "SGVs=bG8=", "Hel"},
    {"url_safe_characters_skipped", "SG-Vs_bG8", "Hello"},
    {"non_ascii_skipped",
     "SGVs\xC3\xA9"
     "bG8=",
     "Hello"},
    {"rfc4648_f", "Zg==", "f"},
    {"rfc4648_fo", "Zm8=", "fo"},
    {"rfc4648_foo", "Zm9v", "foo"},
    {"rfc4648_foob", "Zm9vYg==", "foob"},
    {"rfc4648_fooba", "Zm9vYmE=", "fooba"},
    {"rfc4648_foobar", "Zm9vYmFy", "foobar"},
    {"plus_and_slash", "+/+/", "\xFB\xFF\xBF"},
    {"high_and_zero_bytes", "AP8A/w==", std::string("\x00\xFF\x00\xFF", 4)},
    {"pending_bits_dropped", "QUI", "AB"},
    {"single_character_gives_nothing", "Q", ""},
};

class DecodeBase64 : public ::testing::TestWithParam<DecodeRow> {};

TEST_P(DecodeBase64, DecodesThePayloadLeniently) {
    EXPECT_EQ(decode_base64(data_url_payload(GetParam().audio_base64)), GetParam().expected);
}

TEST_P(DecodeBase64, DecodingInTheDataUrlsOwnBufferGivesTheSameBytes) {
    EXPECT_EQ(decode_data_url(GetParam().audio_base64), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, DecodeBase64, ::testing::ValuesIn(kDecodeRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Each test gets its own temporary directory as TMPDIR.
class TranscribeAudioBase64 : public ::testing::Test {
protected:
    std::filesystem::path temp_file() const { return tmp_.path() / "talvik_temp_audio.webm"; }

    TempDir tmp_;
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(TranscribeAudioBase64, WritesTheDecodedAudioToTmpdirAndSendsThatPath) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    std::string text =
        text_of(transcribe_base64(daemon, {.audio_base64 = "data:audio/webm;codecs=opus;base64,UklGRgAA\nAAA=",
                                           .model_name = "base",
                                           .language = "en",
                                           .task = "transcribe"}));
    EXPECT_EQ(text.substr(text.find(' ') + 1),
              "{\"audio_path\":\"" + temp_file().string() +
                  "\",\"language\":\"en\",\"model_name\":\"base\",\"task\":\"transcribe\"}");
    EXPECT_EQ(read_file(temp_file()), std::string("RIFF\0\0\0\0", 8)) << "the file stays after the call";
}

bool this_process_holds_open(const std::filesystem::path& file) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == file) return true;
    }
    return false;
}

TEST_F(TranscribeAudioBase64, FileStaysOpenUntilTheDaemonHasAnswered) {
    DaemonState daemon(fake_daemon("reports_open_temp_file.sh"), fake_model_folder());
    EXPECT_EQ(transcribe_base64(
                  daemon, {.audio_base64 = "Zm9v", .model_name = "tiny", .language = "auto", .task = "transcribe"}),
              CommandOutcome::text("held open"));
    EXPECT_FALSE(this_process_holds_open(temp_file()));
}

TEST_F(TranscribeAudioBase64, EmptyPayloadStillReachesTheDaemon) {
    write_file(temp_file(), "audio of the previous call");
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    std::string text = text_of(transcribe_base64(
        daemon,
        {.audio_base64 = "data:audio/wav;base64,", .model_name = "tiny", .language = "auto", .task = "transcribe"}));
    EXPECT_NE(text.find(temp_file().string()), std::string::npos) << text;
    EXPECT_EQ(read_file(temp_file()), "");
}

TEST_F(TranscribeAudioBase64, ShorterAudioReplacesTheWholeOldFile) {
    write_file(temp_file(), std::string(10000, 'x'));
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    text_of(transcribe_base64(
        daemon, {.audio_base64 = "Zm9v", .model_name = "tiny", .language = "auto", .task = "transcribe"}));
    EXPECT_EQ(read_file(temp_file()), "foo");
}

TEST_F(TranscribeAudioBase64, DaemonErrorIsTheCommandsFailure) {
    DaemonState daemon(fake_daemon("error_reply.sh"), fake_model_folder());
    EXPECT_EQ(transcribe_base64(
                  daemon, {.audio_base64 = "Zm9v", .model_name = "tiny", .language = "auto", .task = "transcribe"}),
              CommandOutcome::failure("Model file not found"));
}

TEST_F(TranscribeAudioBase64, PlantedSymbolicLinkIsNotFollowed) {
    const auto victim = tmp_.path() / "victim";
    write_file(victim, "precious");
    std::filesystem::create_symlink(victim, temp_file());
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());

    EXPECT_EQ(
        transcribe_base64(daemon,
                          {.audio_base64 = "Zm9v", .model_name = "tiny", .language = "auto", .task = "transcribe"}),
        CommandOutcome::failure("Failed to create temporary file: Too many levels of symbolic links (os error 40)"));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(daemon.daemon_pid().has_value()) << "nothing goes to the daemon";
}

TEST_F(TranscribeAudioBase64, AnotherUsersFileIsRefusedUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    write_file(temp_file(), "someone else's");
    ASSERT_EQ(::chown(temp_file().c_str(), 65534, 65534), 0);
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());

    EXPECT_EQ(transcribe_base64(
                  daemon, {.audio_base64 = "Zm9v", .model_name = "tiny", .language = "auto", .task = "transcribe"}),
              CommandOutcome::failure("Failed to create temporary file: " + temp_file().string() +
                                      " belongs to another user"));
    EXPECT_EQ(read_file(temp_file()), "someone else's");
}

TEST_F(TranscribeAudioBase64, PlantedFifoIsRefusedWithoutBlocking) {
    ASSERT_EQ(::mkfifo(temp_file().c_str(), 0600), 0);
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    CommandOutcome outcome = transcribe_base64(
        daemon, {.audio_base64 = "Zm9v", .model_name = "tiny", .language = "auto", .task = "transcribe"});
    ASSERT_TRUE(outcome.failed());
    EXPECT_EQ(std::get<Failure>(outcome.value()).message.rfind("Failed to create temporary file: ", 0), 0u);
}

TEST_F(TranscribeAudioBase64, MissingTemporaryDirectoryFailsWithTheSystemError) {
    ScopedEnv missing("TMPDIR", (tmp_.path() / "missing").string());
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    EXPECT_EQ(transcribe_base64(
                  daemon, {.audio_base64 = "Zm9v", .model_name = "tiny", .language = "auto", .task = "transcribe"}),
              CommandOutcome::failure("Failed to create temporary file: No such file or directory (os error 2)"));
}

TEST(TempAudioPath, FallsBackToTmp) {
    ScopedEnv unset("TMPDIR", std::nullopt);
    EXPECT_EQ(temp_audio_path(), "/tmp/talvik_temp_audio.webm");
}

TEST(TranscribeLocalFile, PassesThePathUncheckedToTheDaemon) {
    DaemonState daemon(fake_daemon("echo_daemon.sh"), fake_model_folder());
    std::string text = text_of(transcribe_file(
        daemon, {.file_path = "relative/missing.mp3", .model_name = "large", .language = "mr", .task = "transcribe"}));
    EXPECT_NE(text.find("\"audio_path\":\"relative/missing.mp3\""), std::string::npos) << text;
}

}  // namespace
}  // namespace lumaro
