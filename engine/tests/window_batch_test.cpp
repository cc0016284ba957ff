// Windows of different audio decoded side by side give each window the tokens it gets alone, on a
// random checkpoint of the large-v3 shape (128 mel bins, 51866 tokens), so the wide front end and
// the larger vocabulary run end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "decoding.h"
#include "encoder.h"
#include "fixtures.h"
#include "kernel_paths.h"
#include "lumaro/testing_support.h"
#include "mel.h"
#include "model.h"
#include "npy.h"
#include "random_checkpoint_writer.h"
#include "tokenizer.h"

namespace lumaro::whisper {
namespace {

// Decodes several windows through decode_windows and then each one again through decode, and
// requires the same tokens from both. A window's audio goes through the mel front end, or comes
// from a stored mel, then through encode and decoder_set_audio into a DecoderState of its own.
// Both decoders read those same states, the batch first, so the batch must leave them fit for a
// second decoding. The last test checks that options outside the batch's reach throw instead of
// being ignored.
struct V3Model {
    testing_support::TempDir dir;
    Model model;
    Tokenizer tokenizer;

    // The initializers depend on the order of the members: dir must exist before the checkpoint is
    // written into it, and the tokenizer takes its vocabulary size from the loaded model.
    V3Model()
        : model(load_model(dir.path() / "small-v3.pt")),
          tokenizer(Tokenizer::load(test::assets_dir() / "multilingual.tiktoken", model.dims().n_vocab)) {}

    // Static because it runs in the initializer list, while the object is still being built, and
    // so must touch no member.
    static Model load_model(const std::filesystem::path& path) {
        test::write_random_checkpoint(path, test::small_v3_dims(), 7);
        return Model::load(path);
    }
};

// Different sounds a window: tones of their own pitch and length in noise, so the windows' texts
// end at different steps and the batch shrinks as it goes.
std::vector<float> window_samples(int i) {
    // A fixed seed for each index gives a window the same noise in every run and on every kernel
    // path.
    std::mt19937 rng(static_cast<uint32_t>(100 + i));
    std::normal_distribution<float> noise(0.0f, 0.02f);
    // Lengths grow by 4 seconds: windows 0 to 4 last 5, 9, 13, 17 and 21 seconds.
    std::vector<float> s(static_cast<size_t>((5 + 4 * i) * kSampleRate));
    for (size_t t = 0; t < s.size(); ++t)
        s[t] = 0.3f * std::sin(static_cast<float>(t) * (0.02f + 0.013f * static_cast<float>(i))) + noise(rng);
    return s;
}

// The pointers refer to objects owned by states. Holding those through unique_ptr keeps their
// addresses fixed while the vector grows and when the struct is moved, so the pointers stay valid
// as long as the states are kept.
struct Windows {
    std::vector<std::unique_ptr<DecoderState>> states;
    std::vector<DecoderState*> pointers;
};

Windows encode_windows(const Model& model, int n, ThreadPool& pool) {
    Windows w;
    EncoderState encoder;
    std::vector<float> features;
    for (int i = 0; i < n; ++i) {
        const Mel mel = log_mel_spectrogram(window_samples(i), model.dims().n_mels, kNSamples);
        // The window is packed at kNFrames a row, while a mel row is n_frames long. Each row is
        // therefore copied from its own offset: row 2 starts at 2 * n_frames in the source and at
        // 2 * kNFrames here. The copy needs n_frames to be at least kNFrames; frames past that are
        // dropped.
        std::vector<float> window(static_cast<size_t>(model.dims().n_mels) * kNFrames);
        for (int m = 0; m < mel.n_mels; ++m)
            std::copy_n(mel.data.begin() + static_cast<std::ptrdiff_t>(m) * mel.n_frames, kNFrames,
                        window.begin() + static_cast<std::ptrdiff_t>(m) * kNFrames);
        encode(model, window, encoder, pool, features);
        w.states.push_back(std::make_unique<DecoderState>(model.dims()));
        // Has to follow encode in the same turn, because the next window overwrites features.
        decoder_set_audio(model, *w.states.back(), features, pool);
        w.pointers.push_back(w.states.back().get());
    }
    return w;
}

struct BatchCase {
    const char* name;
    bool without_timestamps;
    int32_t sample_len;
    std::vector<int32_t> prompt;
};

class WindowBatch : public testing::TestWithParam<std::tuple<kernels::Path, BatchCase>> {};

TEST_P(WindowBatch, EachWindowDecodesAsAlone) {
    LUMARO_REQUIRE_FIXTURES();
    const auto& [path, c] = GetParam();
    LUMARO_REQUIRE_KERNEL_PATH(path);
    const test::ScopedKernelPath scoped(path);
    // Built by the first case that gets past the two guards and shared by the later ones, so the
    // checkpoint is written and loaded once for all paths and cases.
    static const V3Model v3;
    ThreadPool pool(3);
    Windows w = encode_windows(v3.model, 5, pool);

    DecodingOptions opt;
    opt.language = "en";
    opt.without_timestamps = c.without_timestamps;
    opt.sample_len = c.sample_len;
    opt.prompt = c.prompt;
    // A state apart from those of the windows, which are needed again below for decoding alone.
    DecoderState batch(v3.model.dims());
    const std::vector<DecodingResult> together = decode_windows(v3.model, v3.tokenizer, w.pointers, batch, opt, pool);
    ASSERT_EQ(together.size(), w.pointers.size());
    std::mt19937 rng;
    for (size_t i = 0; i < w.pointers.size(); ++i) {
        const DecodingResult alone = decode(v3.model, v3.tokenizer, *w.pointers[i], opt, rng, pool);
        // Tokens and text must be identical. The probabilities get a small tolerance, because sums
        // taken over a batch may round differently from those for one window.
        EXPECT_EQ(together[i].tokens, alone.tokens) << "window " << i;
        EXPECT_EQ(together[i].initial_tokens, alone.initial_tokens);
        EXPECT_EQ(together[i].text, alone.text);
        EXPECT_NEAR(together[i].avg_logprob, alone.avg_logprob, 1e-4) << "window " << i;
        EXPECT_NEAR(together[i].no_speech_prob, alone.no_speech_prob, 1e-6) << "window " << i;
        EXPECT_DOUBLE_EQ(together[i].compression_ratio, alone.compression_ratio);
    }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
const BatchCase kCases[] = {
    {"timestamps", false, 0, {}},
    {"text_only", true, 0, {}},
    {"short_limit", false, 7, {}},
    {"one_step", false, 1, {}},
    {"prompted", false, 0, {440, 1029, 2058}},
};

INSTANTIATE_TEST_SUITE_P(Cases, WindowBatch,
                         testing::Combine(testing::ValuesIn(test::kAllPaths), testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             return std::string(kernels::path_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The fixture model ends its texts at different steps on different audio, so the batch shrinks as
// windows leave it (random weights of the v3 shape run every window to its limit).
class FixtureWindowBatch : public testing::TestWithParam<kernels::Path> {};

TEST_P(FixtureWindowBatch, WindowsLeaveTheBatchAsTheirTextsEnd) {
    LUMARO_REQUIRE_FIXTURES();
    LUMARO_REQUIRE_KERNEL_PATH(GetParam());
    const test::ScopedKernelPath scoped(GetParam());
    const Model model = Model::load(test::checkpoint_path("mini-multi"));
    const Tokenizer tk = Tokenizer::load(test::vocabulary_path("mini-multi"), model.dims().n_vocab);
    ThreadPool pool(3);
    Windows w;
    EncoderState encoder;
    std::vector<float> features;
    // Each input appears twice, so equal windows sit apart in the batch: if the two texts differ
    // in length, two windows leave from between or beside others that go on.
    for (const char* input : {"jfk", "espeak_en_a", "jfk", "espeak_en_a"}) {
        // The stored mel goes to encode as loaded, without the row copy that encode_windows makes.
        const test::NpyArray mel = test::load_npy(test::fixtures_dir() / "mel" / (std::string(input) + ".mel80.npy"));
        encode(model, mel.values, encoder, pool, features);
        w.states.push_back(std::make_unique<DecoderState>(model.dims()));
        decoder_set_audio(model, *w.states.back(), features, pool);
        w.pointers.push_back(w.states.back().get());
    }
    DecodingOptions opt;
    opt.language = "en";
    DecoderState batch(model.dims());
    const std::vector<DecodingResult> together = decode_windows(model, tk, w.pointers, batch, opt, pool);
    std::set<size_t> lengths;
    std::mt19937 rng;
    for (size_t i = 0; i < w.pointers.size(); ++i) {
        const DecodingResult alone = decode(model, tk, *w.pointers[i], opt, rng, pool);
        EXPECT_EQ(together[i].tokens, alone.tokens) << "window " << i;
        EXPECT_NEAR(together[i].avg_logprob, alone.avg_logprob, 1e-4) << "window " << i;
        lengths.insert(alone.tokens.size());
    }
    // If all texts had one length, no window would leave early and the comparison above would not
    // cover a shrinking batch.
    EXPECT_GT(lengths.size(), 1u) << "every window ended at the same step";
}

INSTANTIATE_TEST_SUITE_P(Paths, FixtureWindowBatch, testing::ValuesIn(test::kAllPaths),
                         [](const auto& info) { return std::string(kernels::path_name(info.param)); });

TEST(WindowBatchOptions, RefusesWhatOnlyDecodingAloneDoes) {
    LUMARO_REQUIRE_FIXTURES();
    static const V3Model v3;
    ThreadPool pool(2);
    // One window is enough, since the refusals below turn on the options.
    Windows w = encode_windows(v3.model, 1, pool);
    DecoderState batch(v3.model.dims());
    DecodingOptions no_language;
    EXPECT_THROW(decode_windows(v3.model, v3.tokenizer, w.pointers, batch, no_language, pool), std::invalid_argument);
    // The language is set here and for beams, so that the throw comes from the temperature or the
    // beam size and not from the missing language tested above.
    DecodingOptions hot;
    hot.language = "en";
    hot.temperature = 0.4f;
    EXPECT_THROW(decode_windows(v3.model, v3.tokenizer, w.pointers, batch, hot, pool), std::invalid_argument);
    DecodingOptions beams;
    beams.language = "en";
    beams.beam_size = 2;
    EXPECT_THROW(decode_windows(v3.model, v3.tokenizer, w.pointers, batch, beams, pool), std::invalid_argument);
}

}  // namespace
}  // namespace lumaro::whisper
