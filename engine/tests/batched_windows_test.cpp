// Long files cut at pauses and decoded several windows at a time: the cuts fall in the pauses, and
// every window's text is what it gets decoded alone.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "audio.h"
#include "fixtures.h"
#include "kernels.h"
#include "lumaro/whisper.h"
#include "mel.h"
#include "mel_frames.h"
#include "transcribe.h"
#include "voice_gate.h"

namespace lumaro::whisper {
namespace {

using Windows = std::vector<std::pair<int32_t, int32_t>>;

// ---- cutting at pauses ---------------------------------------------------------------------------

SpeechMap map_of(const std::vector<std::pair<double, double>>& speech_seconds, double seconds) {
    SpeechMap map;
    const auto flag = [&](double t) { return static_cast<size_t>(std::llround(t / map.frame_seconds)); };
    map.speech.assign(flag(seconds), 0);
    for (const auto& [from, to] : speech_seconds)
        for (size_t i = flag(from); i < flag(to); ++i) map.speech[i] = 1;
    return map;
}

struct PauseCase {
    const char* name;
    std::vector<std::pair<double, double>> speech;  // seconds
    double seconds;
    Windows windows;  // mel frames
};

class PauseCut : public testing::TestWithParam<PauseCase> {};

TEST_P(PauseCut, WindowsStartWithSpeechAndEndInPauses) {
    const PauseCase& c = GetParam();
    const auto frames = static_cast<int32_t>(c.seconds * 100);
    EXPECT_EQ(windows_at_pauses(map_of(c.speech, c.seconds), frames), c.windows);
}

// The 0.2 s margin widens speech on both sides; frames are 10 ms.
const PauseCase kPauseCases[] = {
    {"silence", {}, 60, {}},
    {"one_short_phrase", {{4.8, 8.1}}, 60, {{460, 830}}},
    {"speech_at_both_edges", {{0.0, 3.0}, {57.0, 60.0}}, 60, {{0, 320}, {5680, 6000}}},
    // A long pause early and a short one late: the late one is the cut, so the window is full.
    {"latest_pause", {{0.0, 18.0}, {20.1, 28.5}, {29.1, 40.2}}, 60, {{0, 2870}, {2890, 4040}}},
    // Its only pause is early: cut there rather than in the middle of a word.
    {"pause_in_first_half_only", {{0.0, 9.9}, {11.1, 45.0}}, 60, {{0, 1010}, {1090, 4090}, {4090, 4520}}},
    // No pause at all: hard cuts every 30 s.
    {"no_pause", {{0.0, 75.0}}, 75, {{0, 3000}, {3000, 6000}, {6000, 7500}}},
    // A long silence between phrases lies between windows.
    {"long_silence_skipped", {{0.9, 3.9}, {39.9, 42.0}}, 50, {{70, 410}, {3970, 4220}}},
};

INSTANTIATE_TEST_SUITE_P(Maps, PauseCut, testing::ValuesIn(kPauseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EnergyGate, BlocksOfAnySizeGiveOneMap) {
    std::vector<float> samples(16000 * 3, 0.0f);
    for (size_t i = 16000; i < 32000; ++i) samples[i] = (i % 50 < 25) ? 0.1f : -0.1f;  // -20 dBFS
    const auto whole = energy_gate();
    whole->push(samples);
    const SpeechMap a = whole->finish();
    const auto pieces = energy_gate();
    for (size_t at = 0; at < samples.size(); at += 777)
        pieces->push(std::span<const float>(samples).subspan(at, std::min<size_t>(777, samples.size() - at)));
    const SpeechMap b = pieces->finish();
    EXPECT_EQ(a.speech, b.speech);
    ASSERT_EQ(a.speech.size(), 100u);  // 3 s in 30 ms frames
    for (size_t i = 0; i < a.speech.size(); ++i)
        EXPECT_EQ(a.speech[i], (i * 480 >= 16000 - 479 && i * 480 < 32000) ? 1 : 0) << "frame " << i;
}

// ---- batched equals alone ------------------------------------------------------------------------

std::vector<float> fixture_samples(const std::string& input) {
    std::vector<float> samples;
    decode_audio(test::fixtures_dir() / "inputs" / (input + ".wav"),
                 [&](std::span<const float> block) { samples.insert(samples.end(), block.begin(), block.end()); });
    return samples;
}

void expect_same_segments(const Transcript& got, const Transcript& want) {
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.language, want.language);
    ASSERT_EQ(got.segments.size(), want.segments.size());
    for (size_t i = 0; i < got.segments.size(); ++i) {
        const Segment &a = got.segments[i], &b = want.segments[i];
        EXPECT_EQ(a.tokens, b.tokens) << "segment " << i;
        EXPECT_EQ(a.seek, b.seek) << "segment " << i;
        EXPECT_DOUBLE_EQ(a.start, b.start) << "segment " << i;
        EXPECT_DOUBLE_EQ(a.end, b.end) << "segment " << i;
        EXPECT_EQ(a.temperature, b.temperature) << "segment " << i;
        EXPECT_NEAR(a.avg_logprob, b.avg_logprob, 1e-4) << "segment " << i;
        ASSERT_EQ(a.words.size(), b.words.size()) << "segment " << i;
        for (size_t w = 0; w < a.words.size(); ++w) {
            EXPECT_EQ(a.words[w].word, b.words[w].word);
            EXPECT_NEAR(a.words[w].start, b.words[w].start, 1e-9);
            EXPECT_NEAR(a.words[w].end, b.words[w].end, 1e-9);
        }
    }
}

struct BatchedCase {
    const char* name;
    int batch_size;
    bool word_timestamps;
    bool carry_prompt;
    bool thresholds;  // off: every window keeps its first result
    ComputeType compute_type = ComputeType::float32;
};

class BatchedTranscript : public testing::TestWithParam<BatchedCase> {};

TEST_P(BatchedTranscript, EqualsEachWindowDecodedAlone) {
    LUMARO_REQUIRE_FIXTURES();
    const BatchedCase& c = GetParam();
    // Twice the fixture, so that batches follow one another.
    std::vector<float> samples = fixture_samples("long_a");
    samples.insert(samples.end(), samples.begin(), samples.end());
    const auto gate = energy_gate();
    gate->push(samples);
    const SpeechMap map = gate->finish();
    const Mel mel = log_mel_spectrogram(samples, 80, kNSamples);
    const Windows windows = windows_at_pauses(map, mel.n_frames - kNFrames);
    ASSERT_GE(windows.size(), 4u) << "97 s of audio in " << windows.size() << " windows";
    for (const auto& [begin, end] : windows) {
        EXPECT_LE(end - begin, kNFrames);
        // A cut in the middle of speech would split a word.
        if (end < mel.n_frames - kNFrames) EXPECT_EQ(map.speech[static_cast<size_t>(end * 0.01 / 0.03)], 0) << end;
    }

    TranscribeParams params;
    params.language = "en";
    params.condition_on_previous_text = false;
    params.word_timestamps = c.word_timestamps;
    params.initial_prompt = "Ask not.";
    params.carry_initial_prompt = c.carry_prompt;
    if (!c.thresholds) {
        params.compression_ratio_threshold.reset();
        params.logprob_threshold.reset();
    }
    params.batch_size = c.batch_size;

    const Model model =
        Model::load(test::checkpoint_path("mini-multi"), static_cast<kernels::Precision>(c.compute_type));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path("mini-multi"), model.dims().n_vocab);
    ThreadPool pool(3);
    RunState state(model.dims());
    TranscribeParams alone = params;
    alone.batch_size = 1;
    const Transcript want = transcribe_windows(model, tk, MelView(mel), windows, alone, state, pool);
    ASSERT_FALSE(want.segments.empty());

    // Through the public interface, which finds the pauses itself.
    LoadParams load;
    load.threads = 3;
    load.compute_type = c.compute_type;
    load.vocabulary_dir = test::assets_dir();
    Result<Whisper> w = Whisper::load(test::checkpoint_path("mini-multi"), load);
    ASSERT_TRUE(w) << w.error().message;
    std::vector<int32_t> announced;
    params.segment_ready = [&](const Segment& s) { announced.push_back(s.id); };
    const Result<Transcript> got = w->transcribe_samples(samples, params);
    ASSERT_TRUE(got) << got.error().message;
    expect_same_segments(*got, want);
    ASSERT_EQ(announced.size(), want.segments.size());
    for (size_t i = 0; i < announced.size(); ++i) EXPECT_EQ(announced[i], static_cast<int32_t>(i));
}

const BatchedCase kBatchedCases[] = {
    {"two_at_a_time", 2, false, false, false},
    {"four_at_a_time", 4, false, false, false},
    {"more_than_windows", 8, false, true, false},
    {"with_fallback", 4, false, true, true},
    {"with_words", 3, true, false, false},
    // int8's inputs are quantized a row at a time, so a window's rows beside others' give its own text.
    {"int8", 4, false, false, true, ComputeType::int8},
};

INSTANTIATE_TEST_SUITE_P(Cases, BatchedTranscript, testing::ValuesIn(kBatchedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the batched path cannot honour keeps the reference's windows.
TEST(BatchedTranscript, OnlyWithoutThePreviousText) {
    TranscribeParams p;
    p.batch_size = 4;
    EXPECT_FALSE(batches_windows(p));  // conditioned on the previous text
    p.condition_on_previous_text = false;
    EXPECT_TRUE(batches_windows(p));
    for (const auto& change : std::vector<std::function<void(TranscribeParams&)>>{
             [](TranscribeParams& q) { q.batch_size = 1; },
             [](TranscribeParams& q) { q.beam_size = 2; },
             [](TranscribeParams& q) { q.clip_timestamps = {1.0}; },
             [](TranscribeParams& q) { q.hallucination_silence_threshold = 2.0; },
             [](TranscribeParams& q) { q.temperatures = {0.4f}; },
         }) {
        TranscribeParams q = p;
        change(q);
        EXPECT_FALSE(batches_windows(q));
    }
}

}  // namespace
}  // namespace lumaro::whisper
