#include "mel.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>

#include <gtest/gtest.h>

#include "audio.h"
#include "fft.h"
#include "npy.h"
#include "zip_reader.h"

namespace lumaro::whisper {
namespace {

const std::filesystem::path kShared = LUMARO_SHARED_DIR;
const std::filesystem::path kFixtures = kShared / "whisper-fixtures";
constexpr float kMelTolerance = 2e-4f;  // recommended for a mel computed from the audio files

std::vector<float> tone(double hz, double seconds, double amplitude = 0.5) {
    std::vector<float> samples(static_cast<size_t>(seconds * kSampleRate));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(amplitude *
                                        std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kSampleRate));
    }
    return samples;
}

TEST(Fft, MatchesADirectDft) {
    for (const size_t n : {size_t{1}, size_t{2}, size_t{12}, size_t{200}, size_t{400}}) {
        std::vector<std::complex<double>> in(n), out(n);
        for (size_t j = 0; j < n; ++j)
            in[j] = {std::sin(0.37 * static_cast<double>(j * j) + 1.0), std::cos(1.3 * static_cast<double>(j))};
        ComplexFft(n).transform(in.data(), out.data());
        for (size_t k = 0; k < n; ++k) {
            std::complex<double> expected = 0;
            for (size_t j = 0; j < n; ++j) {
                expected += in[j] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(j * k % n) /
                                                        static_cast<double>(n));
            }
            ASSERT_NEAR(std::abs(out[k] - expected), 0.0, 1e-9) << "n=" << n << " k=" << k;
        }
    }
    EXPECT_THROW(ComplexFft(14), std::invalid_argument);
}

TEST(Fft, RealTransformMatchesTheComplexOne) {
    const size_t n = 400;
    std::vector<double> real(n);
    std::vector<std::complex<double>> in(n), full(n), half(n / 2 + 1), scratch;
    for (size_t j = 0; j < n; ++j) in[j] = real[j] = std::sin(0.01 * static_cast<double>(j * j)) - 0.2;
    ComplexFft(n).transform(in.data(), full.data());
    RealFft(n).transform(real.data(), half.data(), scratch);
    for (size_t k = 0; k <= n / 2; ++k) ASSERT_NEAR(std::abs(half[k] - full[k]), 0.0, 1e-9) << k;
}

TEST(Mel, APureToneLandsInTheFilterCoveringItsBin) {
    // 1 kHz is FFT bin 25 (40 Hz per bin).
    const auto filters = mel_filters(80);
    int expected_bin = 0;
    for (int m = 1; m < 80; ++m) {
        if (filters[static_cast<size_t>(m) * kNFreqs + 25] > filters[static_cast<size_t>(expected_bin) * kNFreqs + 25])
            expected_bin = m;
    }
    const Mel mel = log_mel_spectrogram(tone(1000.0, 1.0), 80, 0);
    ASSERT_EQ(mel.n_frames, 100);
    const int frame = 50;
    int loudest = 0;
    for (int m = 1; m < 80; ++m) {
        if (mel.data[static_cast<size_t>(m) * 100 + frame] > mel.data[static_cast<size_t>(loudest) * 100 + frame])
            loudest = m;
    }
    EXPECT_EQ(loudest, expected_bin);
    // Bins far from the tone sit at the floor: 8 below the maximum in log10, i.e. 2 in the scaled units.
    const float top = *std::max_element(mel.data.begin(), mel.data.end());
    EXPECT_NEAR(mel.data[79 * 100 + frame], top - 2.0f, 1e-6);
}

TEST(Mel, SilenceIsFlatAndShapesFollowTheHop) {
    const std::vector<float> silence(16000, 0.0f);
    const Mel mel = log_mel_spectrogram(silence, 80, 0);
    EXPECT_EQ(mel.n_frames, 100);
    // log10(1e-10) = -10 everywhere, (−10 + 4) / 4.
    for (const float v : mel.data) ASSERT_FLOAT_EQ(v, -1.5f);
    EXPECT_EQ(log_mel_spectrogram(silence, 128, kNSamples).n_frames, 100 + kNFrames);
    EXPECT_EQ(log_mel_spectrogram(std::vector<float>(159), 80, 0).n_frames, 0);
    // Shorter than the reflection pad: folded, no crash, finite values.
    const Mel tiny = log_mel_spectrogram(tone(440.0, 0.011), 80, 0);
    EXPECT_EQ(tiny.n_frames, 1);
    for (const float v : tiny.data) ASSERT_TRUE(std::isfinite(v));
}

TEST(Mel, ThreadCountDoesNotChangeTheResult) {
    auto audio = tone(440.0, 7.3);
    const auto chirp = tone(3000.0, 7.3, 0.1);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] += chirp[i] * static_cast<float>(i % 7);
    const Mel one = log_mel_spectrogram(audio, 80, kNSamples, 1);
    const Mel two = log_mel_spectrogram(audio, 80, kNSamples, 2);
    EXPECT_EQ(one.data, two.data);
}

TEST(Mel, PadOrTrim) {
    const std::vector<float> audio{1, 2, 3};
    EXPECT_EQ(pad_or_trim(audio, 5), (std::vector<float>{1, 2, 3, 0, 0}));
    EXPECT_EQ(pad_or_trim(audio, 2), (std::vector<float>{1, 2}));
    EXPECT_EQ(pad_or_trim(audio).size(), static_cast<size_t>(kNSamples));
}

class MelFilters : public testing::TestWithParam<int> {};

TEST_P(MelFilters, MatchTheReferenceBank) {
    const auto path = kShared / "whisper-assets" / "mel_filters.npz";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared assets at " << kShared;
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ZipReader zip(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
    const std::string name = "mel_" + std::to_string(GetParam()) + ".npy";
    const ZipEntry* entry = zip.find(name);
    ASSERT_NE(entry, nullptr) << name;
    const auto data = zip.extract(*entry);
    const test::NpyArray expected = test::parse_npy(data.data(), data.size(), name);
    ASSERT_EQ(expected.shape, (std::vector<int64_t>{GetParam(), kNFreqs}));
    const auto actual = mel_filters(GetParam());
    ASSERT_EQ(actual.size(), expected.values.size());
    for (size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected.values[i], 1e-7f) << i;
}

INSTANTIATE_TEST_SUITE_P(Reference, MelFilters, testing::Values(80, 128));

void expect_mel_near(const Mel& actual, const test::NpyArray& expected) {
    ASSERT_EQ(expected.shape, (std::vector<int64_t>{actual.n_mels, actual.n_frames}));
    float worst = 0.0f;
    size_t worst_at = 0;
    for (size_t i = 0; i < actual.data.size(); ++i) {
        const float diff = std::abs(actual.data[i] - expected.values[i]);
        if (diff > worst) {
            worst = diff;
            worst_at = i;
        }
    }
    EXPECT_LE(worst, kMelTolerance) << "at mel " << worst_at / static_cast<size_t>(actual.n_frames) << ", frame "
                                    << worst_at % static_cast<size_t>(actual.n_frames);
}

class FixtureMel : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kFixtures)) GTEST_SKIP() << "no shared fixtures at " << kFixtures;
    }
};

TEST_P(FixtureMel, WindowMelFromTheAudioFileMatches) {
    const auto audio = load_audio(kFixtures / "inputs" / (GetParam() + ".wav"));
    const Mel mel = log_mel_spectrogram(pad_or_trim(audio), 80, 0);
    expect_mel_near(mel, test::load_npy(kFixtures / "mel" / (GetParam() + ".mel80.npy")));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureMel, testing::Values("jfk", "espeak_en_a"));

TEST(FixtureMelFull, WholeFileMelWithPaddingMatches) {
    if (!std::filesystem::exists(kFixtures)) GTEST_SKIP() << "no shared fixtures at " << kFixtures;
    const auto audio = load_audio(kFixtures / "inputs" / "long_a.wav");
    const Mel mel = log_mel_spectrogram(audio, 80, kNSamples);
    expect_mel_near(mel, test::load_npy(kFixtures / "mel" / "long_a.mel80_full.npy"));
}

}  // namespace
}  // namespace lumaro::whisper
