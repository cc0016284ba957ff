// Following a WAV file while it is written, including the moments when a header or a sample is only
// partly on disk, and refusing formats a live session cannot use.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "lumaro/testing_support.h"
#include "wav_tail.h"

namespace lumaro::whisper {
namespace {

std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// A canonical 44-byte header; the sizes are left 0, as a writer does before its first patch.
std::string header(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    return "RIFF" + le(0, 4) + "WAVE" + "fmt " + le(16, 4) + le(format, 2) + le(channels, 2) + le(rate, 4) +
           le(rate * channels * bits / 8, 4) + le(channels * bits / 8, 2) + le(bits, 2) + "data" + le(0, 4);
}

std::string samples(const std::vector<int16_t>& values) {
    std::string s;
    for (int16_t v : values) s += le(static_cast<uint16_t>(v), 2);
    return s;
}

class WavTailTest : public testing::Test {
protected:
    void append(const std::string& bytes) { std::ofstream(path_, std::ios::binary | std::ios::app) << bytes; }
    testing_support::TempDir dir_;
    std::filesystem::path path_ = dir_.path() / "growing.wav";
};

TEST_F(WavTailTest, TakesOnlyWhatWasAddedEachTime) {
    append("");
    WavTail tail(path_);
    std::vector<float> out;
    EXPECT_EQ(tail.read_new(out), 0u) << "no header yet";
    const std::string h = header(1, 1, 16000, 16);
    append(h.substr(0, 30));
    EXPECT_EQ(tail.read_new(out), 0u) << "half a header";
    append(h.substr(30));
    EXPECT_EQ(tail.read_new(out), 0u);
    const std::string first = samples({16384, -32768, 1});
    append(first + std::string(1, '\x40'));  // and the first byte of a fourth sample
    EXPECT_EQ(tail.read_new(out), 3u);
    append(std::string(1, '\x00') + samples({-16384}));
    EXPECT_EQ(tail.read_new(out), 2u);
    EXPECT_EQ(out, (std::vector<float>{0.5f, -1.0f, 1.0f / 32768, 64.0f / 32768, -0.5f}));
}

// A microphone beside the computer's sound: each frame heard as the mean of its two channels, a
// frame half written (here one and a half channels of it) kept for the next read.
TEST_F(WavTailTest, MixesAStereoFileToMono) {
    append(header(1, 2, 16000, 16));
    WavTail tail(path_);
    std::vector<float> out;
    const std::string frames = samples({16384, 0, -32768, -32768, 100});
    append(frames + std::string(1, '\x2C'));  // and the low byte of 300
    EXPECT_EQ(tail.read_new(out), 2u);
    append(std::string(1, '\x01'));
    EXPECT_EQ(tail.read_new(out), 1u);
    EXPECT_EQ(out, (std::vector<float>{0.25f, -1.0f, 200.0f / 32768}));
}

struct BadFile {
    const char* name;
    std::string bytes;
    const char* message;
};

class WavTailRefusal : public testing::TestWithParam<BadFile> {};

TEST_P(WavTailRefusal, SaysWhatIsWrong) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "bad.wav";
    std::ofstream(path, std::ios::binary) << GetParam().bytes;
    WavTail tail(path);
    std::vector<float> out;
    try {
        tail.read_new(out);
        FAIL() << "accepted";
    } catch (const WavTailError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

const BadFile kBadFiles[] = {
    {"not_riff", "OggS" + std::string(40, '\0'), "is not a WAV file"},
    {"three_channels", header(1, 3, 16000, 16),
     "expected 16 kHz mono or stereo 16-bit PCM, got 16000 Hz, 3 channel(s)"},
    {"rate_44100", header(1, 1, 44100, 16), "got 44100 Hz"},
    {"float_samples", header(3, 1, 16000, 32), "32 bits, format 3"},
};

INSTANTIATE_TEST_SUITE_P(Rows, WavTailRefusal, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

TEST(WavTail, AMissingFileIsNamed) {
    try {
        WavTail tail("/nonexistent/rec.wav");
        FAIL() << "opened";
    } catch (const WavTailError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/rec.wav"), std::string::npos);
    }
}

}  // namespace
}  // namespace lumaro::whisper
