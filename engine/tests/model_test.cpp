// Loading weights for layouts other than the fixtures' (the large-v3 vocabulary and 128 mel bins, a
// turbo-like shallow decoder, float32 storage) and the errors for checkpoints that do not match
// their own dims. Small random checkpoints are written here with the test checkpoint writer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "checkpoint_writer.h"
#include "decoder.h"
#include "encoder.h"
#include "model.h"

namespace lumaro::whisper {
namespace {

using test::TestCheckpoint;
using test::TestTensor;

struct Dims {
    int64_t n_mels = 80, n_vocab = 51865, n_audio_state = 8, n_audio_head = 2, n_audio_layer = 1, n_text_ctx = 16,
            n_text_state = 8, n_text_head = 2, n_text_layer = 1;
};

// Values are multiples of 1/64 in [-1, 1) times a power of two: exact in float16, so float16 and
// float32 storage agree.
TestCheckpoint random_checkpoint(const Dims& d, bool half, uint32_t seed = 1) {
    const ModelDims dims{.n_mels = static_cast<int32_t>(d.n_mels),
                         .n_vocab = static_cast<int32_t>(d.n_vocab),
                         .n_audio_ctx = 1500,
                         .n_audio_state = static_cast<int32_t>(d.n_audio_state),
                         .n_audio_head = static_cast<int32_t>(d.n_audio_head),
                         .n_audio_layer = static_cast<int32_t>(d.n_audio_layer),
                         .n_text_ctx = static_cast<int32_t>(d.n_text_ctx),
                         .n_text_state = static_cast<int32_t>(d.n_text_state),
                         .n_text_head = static_cast<int32_t>(d.n_text_head),
                         .n_text_layer = static_cast<int32_t>(d.n_text_layer)};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> q(-64, 63);
    TestCheckpoint spec;
    spec.dims = test::dims_entries(dims);
    spec.tensors = test::whisper_tensors(dims);
    for (TestTensor& t : spec.tensors) {
        float scale = 1.0f;
        if (t.role == test::TensorRole::weight) scale = t.fan_in <= 16 ? 0.5f : t.fan_in <= 64 ? 0.25f : 0.125f;
        if (t.role == test::TensorRole::bias) scale = 0.125f;
        t.half = half;
        t.values.resize(static_cast<size_t>(t.numel()));
        for (float& v : t.values) v = static_cast<float>(q(rng)) / 64.0f * scale;
    }
    return spec;
}

Model load(const TestCheckpoint& spec) {
    return Model::load(Checkpoint::from_bytes(test::as_bytes(test::checkpoint_file(spec)), "test.pt"));
}

// Encoder on a ramp mel, then the decoder on three tokens: the logits of the last position.
std::vector<float> run(const Model& m) {
    ThreadPool pool(2);
    std::vector<float> mel(static_cast<size_t>(m.dims().n_mels) * 3000);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    EncoderState enc;
    std::vector<float> features;
    encode(m, mel, enc, pool, features);
    EXPECT_EQ(features.size(), static_cast<size_t>(1500 * m.dims().n_audio_state));
    DecoderState dec(m.dims());
    decoder_set_audio(m, dec, features, pool);
    std::vector<float> logits;
    const std::vector<int32_t> tokens{m.dims().n_vocab - 1, 5, 7};
    const int32_t row = 2;
    decoder_forward(m, dec, tokens, std::span(&row, 1), logits, pool);
    return logits;
}

struct LayoutCase {
    const char* name;
    Dims dims;
};

class LayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, LoadsAndRunsFromDims) {
    const Model m = load(random_checkpoint(GetParam().dims, true));
    EXPECT_EQ(m.encoder().blocks.size(), static_cast<size_t>(GetParam().dims.n_audio_layer));
    EXPECT_EQ(m.decoder().blocks.size(), static_cast<size_t>(GetParam().dims.n_text_layer));
    const std::vector<float> logits = run(m);
    ASSERT_EQ(logits.size(), static_cast<size_t>(GetParam().dims.n_vocab));
    for (float v : logits) ASSERT_TRUE(std::isfinite(v));
}

const LayoutCase kLayouts[] = {
    {"multilingual_80_mels", {}},
    {"large_v3_128_mels_51866_vocab", {.n_mels = 128, .n_vocab = 51866}},
    {"turbo_like_shallow_decoder", {.n_mels = 128, .n_vocab = 51866, .n_audio_layer = 3, .n_text_layer = 1}},
    {"english_only_51864_vocab",
     {.n_vocab = 51864, .n_audio_state = 16, .n_audio_head = 4, .n_text_state = 16, .n_text_head = 4}},
};
INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

TEST(ModelTest, Float32StorageComputesTheSameAsFloat16) {
    const std::vector<float> a = run(load(random_checkpoint({}, true)));
    const std::vector<float> b = run(load(random_checkpoint({}, false)));
    ASSERT_EQ(a.size(), b.size());
    // The two paths sum in different orders (the float16 kernel is our own, float32 goes to
    // OpenBLAS), so only rounding separates them.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-3f) << i;
}

struct BrokenCase {
    const char* name;
    std::function<void(TestCheckpoint&)> edit;
    std::vector<std::string> message_parts;
};

class BrokenTest : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenTest, IsRejectedWithAMessageNamingTheProblem) {
    TestCheckpoint spec = random_checkpoint({}, true);
    GetParam().edit(spec);
    try {
        load(spec);
        FAIL() << "loaded";
    } catch (const std::exception& e) {  // ModelError, or CheckpointError for dims the reader refuses
        for (const std::string& part : GetParam().message_parts)
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what() << " lacks " << part;
    }
}

TestTensor& find(TestCheckpoint& spec, const std::string& name) {
    for (TestTensor& t : spec.tensors)
        if (t.name == name) return t;
    throw std::runtime_error("no " + name);
}

const BrokenCase kBroken[] = {
    {"wrong_shape",
     [](TestCheckpoint& s) {
         TestTensor& t = find(s, "decoder.blocks.0.mlp.0.weight");
         t.shape = {8, 32};
     },
     {"decoder.blocks.0.mlp.0.weight", "[8, 32]", "[32, 8]"}},
    {"missing_tensor",
     [](TestCheckpoint& s) {
         std::erase_if(s.tensors, [](const TestTensor& t) { return t.name == "encoder.ln_post.bias"; });
     },
     {"encoder.ln_post.bias"}},
    {"heads_do_not_divide_width",
     [](TestCheckpoint& s) {
         for (auto& [k, v] : s.dims)
             if (k == "n_text_head") v = 3;
     },
     {"head"}},
    {"mels_do_not_match_conv1",
     [](TestCheckpoint& s) {
         for (auto& [k, v] : s.dims)
             if (k == "n_mels") v = 128;
     },
     {"encoder.conv1.weight"}},
};
INSTANTIATE_TEST_SUITE_P(Checkpoints, BrokenTest, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<BrokenCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lumaro::whisper
