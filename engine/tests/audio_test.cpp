#include "audio.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cancel.h"

#include "lumaro/base/child_process.h"
#include "lumaro/testing_support.h"

namespace lumaro::whisper {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = base::run_process(argv);
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_TRUE(out->succeeded()) << out->err;
}

// Zero crossings of a pure tone give its frequency without an FFT.
double estimated_frequency(const std::vector<float>& samples) {
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(samples.size()) / 16000.0);
}

struct Format {
    std::string name;
    std::string extension;
    std::vector<std::string> codec_args;
    std::vector<std::string> video_input;  // a second input, for containers holding video too
};

class AudioFormats : public testing::TestWithParam<Format> {};

TEST_P(AudioFormats, DecodesToSixteenKilohertzMono) {
    TempDir dir;
    const fs::path file = dir.path() / ("tone." + GetParam().extension);
    std::vector<std::string> args{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1"};
    args.insert(args.end(), GetParam().video_input.begin(), GetParam().video_input.end());
    args.insert(args.end(), {"-ac", "2"});
    args.insert(args.end(), GetParam().codec_args.begin(), GetParam().codec_args.end());
    args.push_back(file.string());
    ffmpeg(args);
    const auto samples = load_audio(file);
    // Lossy codecs add priming and padding of a few tens of milliseconds.
    EXPECT_GT(samples.size(), 15500u);
    EXPECT_LT(samples.size(), 17500u);
    EXPECT_NEAR(estimated_frequency(samples), 440.0, 15.0);
    float peak = 0;
    for (const float s : samples) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.05f);  // lavfi's sine is at 1/8 of full scale
    EXPECT_LE(peak, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Table, AudioFormats,
                         testing::Values(Format{"wav", "wav", {}}, Format{"mp3", "mp3", {"-c:a", "libmp3lame"}},
                                         Format{"flac", "flac", {}}, Format{"ogg_vorbis", "ogg", {"-c:a", "libvorbis"}},
                                         Format{"opus", "opus", {"-c:a", "libopus"}},
                                         Format{"webm", "webm", {"-c:a", "libopus"}},
                                         Format{"m4a", "m4a", {"-c:a", "aac"}},
                                         Format{"mp4_with_video",
                                                "mp4",
                                                {"-c:a", "aac", "-c:v", "mpeg4", "-shortest"},
                                                {"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=5"}}),
                         [](const testing::TestParamInfo<Format>& row) { return row.param.name; });

TEST(Audio, SamplesAreSixteenBitValuesOver32768) {
    TempDir dir;
    const fs::path file = dir.path() / "exact.wav";
    const std::vector<int16_t> values{0, 1, -1, 32767, -32768, 12345, -20000, 7};
    std::ofstream out(file, std::ios::binary);
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto data_size = static_cast<uint32_t>(values.size() * 2);
    out.write("RIFF", 4);
    le(36 + data_size, 4);
    out.write("WAVEfmt ", 8);
    le(16, 4);
    le(1, 2);
    le(1, 2);
    le(16000, 4);
    le(32000, 4);
    le(2, 2);
    le(16, 2);
    out.write("data", 4);
    le(data_size, 4);
    for (const int16_t v : values) le(static_cast<uint16_t>(v), 2);
    out.close();
    const auto samples = load_audio(file);
    ASSERT_EQ(samples.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(samples[i], static_cast<float>(values[i]) / 32768.0f);
}

TEST(Audio, ResamplesExactlyAsTheReferenceDid) {
    // The fixture's 16 kHz file was made from the 22.05 kHz one by the reference's own ffmpeg call.
    const fs::path inputs = fs::path(LUMARO_SHARED_DIR) / "whisper-fixtures" / "inputs";
    if (!fs::exists(inputs)) GTEST_SKIP() << "no shared fixtures at " << inputs;
    const auto resampled = load_audio(inputs / "espeak_en_a_22k.wav");
    const auto reference = load_audio(inputs / "espeak_en_a.wav");
    ASSERT_EQ(resampled.size(), 101496u);
    EXPECT_EQ(resampled, reference);
}

TEST(Audio, FileNamesAreNotReadAsAddresses) {
    TempDir dir;
    const fs::path sub = dir.path() / "concat:x";
    fs::create_directories(sub);
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=0.5", (sub / "a.wav").string()});
    EXPECT_EQ(load_audio(sub / "a.wav").size(), 8000u);
}

struct Failure {
    std::string name;
    std::function<fs::path(const fs::path& dir)> make;
    std::string program;
    std::string expected_message_part;
};

class AudioFailures : public testing::TestWithParam<Failure> {};

TEST_P(AudioFailures, GiveAClearMessage) {
    TempDir dir;
    const fs::path file = GetParam().make(dir.path());
    try {
        (void)load_audio(file, GetParam().program);
        FAIL() << "no error";
    } catch (const AudioError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().expected_message_part), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioFailures,
    testing::Values(Failure{"missing_file", [](const fs::path& d) { return d / "nothing.wav"; }, "ffmpeg",
                            "Could not read audio from \"nothing.wav\": the file does not exist"},
                    Failure{"folder", [](const fs::path& d) { return d; }, "ffmpeg", "\": it is a folder, not a file"},
                    Failure{"video_without_audio",
                            [](const fs::path& d) {
                                ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=5", "-c:v", "mpeg4",
                                        (d / "video.mp4").string()});
                                return d / "video.mp4";
                            },
                            "ffmpeg", "Could not read audio from \"video.mp4\": it holds no audio stream"},
                    Failure{"not_media",
                            [](const fs::path& d) {
                                std::ofstream(d / "notes.wav") << "just some text, not audio\n";
                                return d / "notes.wav";
                            },
                            "ffmpeg",
                            "Could not read audio from \"notes.wav\": not an audio or video file (ffmpeg: Invalid data "
                            "found when processing input)"},
                    Failure{"empty_file",
                            [](const fs::path& d) {
                                std::ofstream(d / "talk.mp3");
                                return d / "talk.mp3";
                            },
                            "ffmpeg", "Could not read audio from \"talk.mp3\": the file is empty"},
                    Failure{"no_ffmpeg",
                            [](const fs::path& d) {
                                std::ofstream(d / "a.wav") << "x";
                                return d / "a.wav";
                            },
                            "/nonexistent/ffmpeg", "Could not read audio from \"a.wav\": ffmpeg could not be run"}),
    [](const testing::TestParamInfo<Failure>& row) { return row.param.name; });

// Run in a child process, as an ordinary user when the tests run as root (root reads any file).
TEST(AudioFailures, AnUnreadableFileSaysSoBeforeFfmpegRuns) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path file = dir.path() / "locked.wav";
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=0.5", file.string()});
    fs::permissions(file, fs::perms::none);
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
            try {
                // No ffmpeg at all: the file's own reason must come first.
                (void)load_audio(file, "/nonexistent/ffmpeg");
            } catch (const AudioError& e) {
                std::fputs(e.what(), stderr);
                std::_Exit(0);
            }
            std::_Exit(1);
        },
        testing::ExitedWithCode(0),
        "Could not read audio from \"locked.wav\": the file cannot be read \\(permission denied\\)");
}

// A stand-in for ffmpeg: a shell script given its arguments, so a test decides what "ffmpeg" writes.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& body) {
    const fs::path script = dir / "fake-ffmpeg";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class DecodeAudioBlocks : public testing::TestWithParam<size_t> {};

TEST_P(DecodeAudioBlocks, JoinToTheSamplesLoadAudioGives) {
    TempDir dir;
    const fs::path file = dir.path() / "chirp.flac";
    ffmpeg({"-f", "lavfi", "-i", "aevalsrc=sin(2000*t*t):s=22050:d=2.3", file.string()});
    const std::vector<float> whole = load_audio(file);
    std::vector<float> joined;
    std::vector<size_t> sizes;
    decode_audio(
        file,
        [&](std::span<const float> block) {
            sizes.push_back(block.size());
            joined.insert(joined.end(), block.begin(), block.end());
        },
        "ffmpeg", nullptr, GetParam());
    EXPECT_EQ(joined, whole);
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], GetParam()) << "block " << i;
    EXPECT_LE(sizes.back(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sizes, DecodeAudioBlocks, testing::Values(1, 3, 4096, 32769, 1000000));

TEST(DecodeAudio, JoinsASampleSplitBetweenTwoWrites) {
    TempDir dir;
    std::ofstream(dir.path() / "in.wav") << "x";
    // Little-endian 0x0201, then 0xff03 (-253) across two writes; a lone last byte is no sample.
    const fs::path program =
        fake_ffmpeg(dir.path(), "printf '\\001'; sleep 0.1; printf '\\002\\003'; sleep 0.1; printf '\\377\\200'");
    std::vector<float> got;
    decode_audio(
        dir.path() / "in.wav", [&](std::span<const float> b) { got.insert(got.end(), b.begin(), b.end()); },
        program.string(), nullptr, 1);
    EXPECT_EQ(got, (std::vector<float>{513 / 32768.0f, -253 / 32768.0f}));
}

// Cancelling while ffmpeg writes nothing (a slow input): it is ended and reaped, and Cancelled thrown.
TEST(DecodeAudio, CancelWhileFfmpegIsSilentEndsIt) {
    TempDir dir;
    std::ofstream(dir.path() / "in.wav") << "x";
    const fs::path pid_file = dir.path() / "pid";
    const fs::path program =
        fake_ffmpeg(dir.path(), "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                    pid_file.string() + "'; head -c 1001 /dev/zero; exec sleep 60");
    std::atomic<bool> cancel{false};
    std::jthread canceller([&] {
        for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel.store(true);
    });
    size_t samples = 0;
    EXPECT_THROW(
        decode_audio(
            dir.path() / "in.wav", [&](std::span<const float> b) { samples += b.size(); }, program.string(), &cancel),
        Cancelled);
    canceller.join();
    EXPECT_EQ(samples, 0u);  // the block was never full
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped, not a zombie
    EXPECT_TRUE(no_child_left());
}

// A cancel between blocks, or a failure of the consumer, ends ffmpeg before decoding is over.
TEST(DecodeAudio, StopsFfmpegWhenTheConsumerStops) {
    TempDir dir;
    const fs::path file = dir.path() / "long.wav";
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=16000:d=120", file.string()});
    std::atomic<bool> cancel{false};
    int blocks = 0;
    EXPECT_THROW(decode_audio(
                     file,
                     [&](std::span<const float>) {
                         ++blocks;
                         cancel.store(true);
                     },
                     "ffmpeg", &cancel, 16000),
                 Cancelled);
    EXPECT_EQ(blocks, 1);
    EXPECT_TRUE(no_child_left());
    EXPECT_THROW(
        decode_audio(
            file, [&](std::span<const float>) { throw std::runtime_error("disk full"); }, "ffmpeg", nullptr, 16000),
        std::runtime_error);
    EXPECT_TRUE(no_child_left());
    // Cancelled before it starts: ffmpeg is not even run.
    EXPECT_THROW(decode_audio(
                     file, [&](std::span<const float>) {}, "/nonexistent/ffmpeg", &cancel),
                 Cancelled);
}

}  // namespace
}  // namespace lumaro::whisper
