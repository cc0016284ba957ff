// How far int8 and bfloat16 products move a model from its float32 self, per fixture checkpoint and
// input: the encoder output's relative error, and along the float32 model's greedy path (both fed the
// same tokens) the largest logit difference and the share of steps whose top token agrees. Each
// figure is printed and held to a stated bound. The checkpoints' random weights give far smaller
// margins between the top tokens than a trained model (the fixtures' smallest is 0.05), so the
// agreement here is a floor for what a real model keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "decoder.h"
#include "encoder.h"
#include "fixtures.h"
#include "kernels.h"
#include "lumaro/whisper.h"
#include "model.h"
#include "npy.h"

namespace lumaro::whisper {
namespace {

using kernels::Precision;

struct Bounds {
    double encoder_relative_error, logit_difference, agreement;
};

// About twice the worst figure measured over these fixtures (int8: 0.0147, 2.02 and 92.7 %;
// bfloat16: 0.0037, 0.40 and 97.9 %), and for agreement the worst less about seven steps in 96, so a
// fault in a product or a layout fails them by far and rounding does not.
Bounds bounds(Precision p) { return p == Precision::int8 ? Bounds{0.03, 4.0, 0.85} : Bounds{0.008, 0.8, 0.91}; }

constexpr int kSteps = 96;

struct Fidelity {
    double encoder_relative_error = 0.0, logit_difference = 0.0, agreement = 0.0;
};

size_t argmax(const std::vector<float>& v) {
    return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

Fidelity measure(const std::string& checkpoint, const std::string& input, Precision precision) {
    ThreadPool pool(2);
    const Model reference = Model::load(test::checkpoint_path(checkpoint));
    const Model lower = Model::load(test::checkpoint_path(checkpoint), precision);
    const test::NpyArray mel = test::load_npy(test::fixtures_dir() / "mel" / (input + ".mel80.npy"));

    EncoderState enc_ref, enc_low;
    std::vector<float> audio_ref, audio_low;
    encode(reference, mel.values, enc_ref, pool, audio_ref);
    encode(lower, mel.values, enc_low, pool, audio_low);
    Fidelity f;
    double diff = 0.0, norm = 0.0;
    for (size_t i = 0; i < audio_ref.size(); ++i) {
        diff += std::pow(static_cast<double>(audio_low[i]) - audio_ref[i], 2);
        norm += std::pow(static_cast<double>(audio_ref[i]), 2);
    }
    f.encoder_relative_error = std::sqrt(diff / norm);

    const nlohmann::json results = test::read_json(test::fixtures_dir() / checkpoint / input / "results.json");
    std::vector<int32_t> tokens = results["decode"]["transcribe_en_ts"]["initial_tokens"].get<std::vector<int32_t>>();
    DecoderState dec_ref(reference.dims()), dec_low(lower.dims());
    decoder_set_audio(reference, dec_ref, audio_ref, pool);
    decoder_set_audio(lower, dec_low, audio_low, pool);
    std::vector<float> logits_ref, logits_low;
    const int32_t last = static_cast<int32_t>(tokens.size()) - 1;
    decoder_forward(reference, dec_ref, tokens, std::span(&last, 1), logits_ref, pool);
    decoder_forward(lower, dec_low, tokens, std::span(&last, 1), logits_low, pool);
    int agree = 0;
    for (int step = 0; step < kSteps; ++step) {
        for (size_t i = 0; i < logits_ref.size(); ++i)
            f.logit_difference =
                std::max(f.logit_difference, std::fabs(static_cast<double>(logits_low[i]) - logits_ref[i]));
        const size_t next = argmax(logits_ref);
        agree += argmax(logits_low) == next;
        // Both go on with the float32 model's token: the steps stay comparable however they differ.
        const int32_t token = static_cast<int32_t>(next), row = 0;
        decoder_forward(reference, dec_ref, std::span(&token, 1), std::span(&row, 1), logits_ref, pool);
        decoder_forward(lower, dec_low, std::span(&token, 1), std::span(&row, 1), logits_low, pool);
    }
    f.agreement = static_cast<double>(agree) / kSteps;
    return f;
}

TEST(ComputeType, NamesAndTheFasterOne) {
    for (const ComputeType t : {ComputeType::float32, ComputeType::int8, ComputeType::bfloat16})
        EXPECT_EQ(parse_compute_type(compute_type_name(t)), t);
    EXPECT_EQ(parse_compute_type("Int8"), std::nullopt);
    EXPECT_EQ(parse_compute_type(""), std::nullopt);
    // int8 only where it is faster: on VNNI.
    const kernels::CpuFlags cpu = kernels::cpu_flags();
    EXPECT_EQ(faster_compute_type(), cpu.avx512_vnni || cpu.avx_vnni ? ComputeType::int8 : ComputeType::float32);
}

using Param = std::tuple<const char*, const char*, Precision>;

class ComputeTypeFidelity : public testing::TestWithParam<Param> {};

TEST_P(ComputeTypeFidelity, StaysWithinItsBounds) {
    LUMARO_REQUIRE_FIXTURES();
    const auto [checkpoint, input, precision] = GetParam();
    const Fidelity f = measure(checkpoint, input, precision);
    const Bounds b = bounds(precision);
    std::printf("%s %s %s: encoder relative error %.5f, largest logit difference %.4f, top token agrees %.1f %%\n",
                checkpoint, input, precision == Precision::int8 ? "int8" : "bfloat16", f.encoder_relative_error,
                f.logit_difference, 100.0 * f.agreement);
    EXPECT_LE(f.encoder_relative_error, b.encoder_relative_error);
    EXPECT_LE(f.logit_difference, b.logit_difference);
    EXPECT_GE(f.agreement, b.agreement);
    // Lower precision that changed nothing would mean the products never ran.
    EXPECT_GT(f.encoder_relative_error, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ComputeTypeFidelity,
                         testing::Combine(testing::Values("mini-multi", "mini-en"),
                                          testing::Values("jfk", "espeak_en_a"),
                                          testing::Values(Precision::int8, Precision::bfloat16)),
                         [](const testing::TestParamInfo<Param>& i) {
                             std::string s = std::string(std::get<0>(i.param)) + "_" + std::get<1>(i.param) + "_" +
                                             (std::get<2>(i.param) == Precision::int8 ? "int8" : "bfloat16");
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

}  // namespace
}  // namespace lumaro::whisper
