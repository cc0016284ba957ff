// Language detection and greedy decode() against the reference, on the encoder output of the
// fixture mel. Tolerances (MANIFEST comparison_guide): language probabilities 2e-4 absolute,
// avg_logprob 1e-3 absolute, no_speech_prob 1e-3 relative. Tokens must be identical up to the first
// step whose reference argmax margin is below 1e-3 (stability.first_step_argmax_margin_below_0_001).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "decoding.h"
#include "encoder.h"
#include "fixtures.h"
#include "kernel_paths.h"
#include "model.h"
#include "npy.h"
#include "tokenizer.h"

namespace lumaro::whisper {
namespace {

using test::fixtures_dir;

struct Loaded {
    Model model;
    Tokenizer tokenizer;
};

Loaded load(const std::string& checkpoint) {
    Model m = Model::load(test::checkpoint_path(checkpoint));
    Tokenizer t = Tokenizer::load(test::vocabulary_path(checkpoint), m.dims().n_vocab);
    return {std::move(m), std::move(t)};
}

void set_audio(const Model& model, const std::string& input, DecoderState& state, ThreadPool& pool) {
    const test::NpyArray mel = test::load_npy(fixtures_dir() / "mel" / (input + ".mel80.npy"));
    EncoderState enc;
    std::vector<float> features;
    encode(model, mel.values, enc, pool, features);
    decoder_set_audio(model, state, features, pool);
}

// ---- language detection ------------------------------------------------------------------------

class LanguageTest : public testing::TestWithParam<const char*> {};

TEST_P(LanguageTest, ProbabilitiesMatchReference) {
    LUMARO_REQUIRE_FIXTURES();
    const Loaded l = load("mini-multi");
    ThreadPool pool(2);
    DecoderState state(l.model.dims());
    set_audio(l.model, GetParam(), state, pool);
    const LanguageDetection got = detect_language(l.model, l.tokenizer, state, pool);
    const nlohmann::json ref =
        test::read_json(fixtures_dir() / "mini-multi" / GetParam() / "results.json")["detect_language"];
    EXPECT_EQ(got.code, ref["detected"].get<std::string>());
    EXPECT_EQ(got.token, ref["token"].get<int32_t>());
    ASSERT_EQ(got.probs.size(), ref["probs"].size());
    for (const auto& [code, p] : got.probs) EXPECT_NEAR(p, ref["probs"][code].get<double>(), 2e-4) << code;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LanguageTest, testing::Values("jfk", "espeak_en_a"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// ---- decode() ----------------------------------------------------------------------------------

struct DecodeCase {
    const char* checkpoint;
    const char* input;
    const char* name;
};

std::string decode_case_name(const testing::TestParamInfo<DecodeCase>& info) {
    std::string s = std::string(info.param.checkpoint) + "_" + info.param.input + "_" + info.param.name;
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GreedyDecodeMatchesReference) {
    LUMARO_REQUIRE_FIXTURES();
    const DecodeCase& c = GetParam();
    const Loaded l = load(c.checkpoint);
    ThreadPool pool(2);
    DecoderState state(l.model.dims());
    set_audio(l.model, c.input, state, pool);
    const nlohmann::json ref =
        test::read_json(fixtures_dir() / c.checkpoint / c.input / "results.json")["decode"][c.name];
    const nlohmann::json& o = ref["options"];

    DecodingOptions options;
    options.task = o["task"].get<std::string>();
    if (!o["language"].is_null()) options.language = o["language"].get<std::string>();
    options.without_timestamps = o["without_timestamps"].get<bool>();
    if (o.contains("prompt")) options.prompt = o["prompt"].get<std::vector<int32_t>>();
    std::mt19937 rng(0);
    const DecodingResult got = decode(l.model, l.tokenizer, state, options, rng, pool);

    EXPECT_EQ(got.language, ref["language"].get<std::string>());
    EXPECT_EQ(got.initial_tokens, ref["initial_tokens"].get<std::vector<int32_t>>());
    const std::vector<int32_t> want = ref["tokens"].get<std::vector<int32_t>>();
    const nlohmann::json& unstable = ref["stability"]["first_step_argmax_margin_below_0_001"];
    if (!unstable.is_null()) {
        // From this step on a float32 engine may legitimately take the other branch.
        const size_t n = unstable.get<size_t>();
        ASSERT_GE(got.tokens.size(), n);
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n), got.tokens.begin()));
        return;
    }
    ASSERT_EQ(got.tokens, want);
    EXPECT_EQ(got.text, ref["text"].get<std::string>());
    EXPECT_NEAR(got.avg_logprob, ref["avg_logprob"].get<double>(), 1e-3);
    EXPECT_NEAR(got.no_speech_prob, ref["no_speech_prob"].get<double>(), 1e-3 * ref["no_speech_prob"].get<double>());
    EXPECT_DOUBLE_EQ(got.compression_ratio, ref["compression_ratio"].get<double>());
}

const DecodeCase kDecodeCases[] = {
    {"mini-multi", "jfk", "transcribe_en_ts"},
    {"mini-multi", "jfk", "transcribe_en_nots"},
    {"mini-multi", "jfk", "transcribe_auto_ts"},
    {"mini-multi", "jfk", "transcribe_auto_nots"},
    {"mini-multi", "jfk", "translate_auto_ts"},
    {"mini-multi", "jfk", "translate_auto_nots"},
    {"mini-multi", "jfk", "transcribe_hi_nots"},
    {"mini-multi", "jfk", "translate_mr_ts"},
    {"mini-multi", "jfk", "transcribe_en_ts_prompt"},
    {"mini-multi", "espeak_en_a", "transcribe_en_ts"},
    {"mini-multi", "espeak_en_a", "transcribe_en_nots"},
    {"mini-multi", "espeak_en_a", "transcribe_auto_ts"},
    {"mini-multi", "espeak_en_a", "transcribe_auto_nots"},
    {"mini-multi", "espeak_en_a", "translate_auto_ts"},
    {"mini-multi", "espeak_en_a", "translate_auto_nots"},
    {"mini-multi", "espeak_en_a", "transcribe_hi_nots"},
    {"mini-multi", "espeak_en_a", "translate_mr_ts"},
    {"mini-multi", "espeak_en_a", "transcribe_en_ts_prompt"},
    {"mini-en", "jfk", "transcribe_en_ts"},
    {"mini-en", "jfk", "transcribe_en_nots"},
    {"mini-en", "jfk", "translate_en_ts"},
    {"mini-en", "jfk", "transcribe_en_ts_prompt"},
    {"mini-en", "espeak_en_a", "transcribe_en_ts"},
    {"mini-en", "espeak_en_a", "transcribe_en_nots"},
    {"mini-en", "espeak_en_a", "translate_en_ts"},
    {"mini-en", "espeak_en_a", "transcribe_en_ts_prompt"},
};
INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeTest, testing::ValuesIn(kDecodeCases), decode_case_name);

// Sampling at a temperature far below the smallest argmax margin of this case (0.045) picks the
// argmax at every step: the sampler sees the same filtered logits as the greedy path.
TEST(SampledDecode, AtATinyTemperatureEqualsGreedy) {
    LUMARO_REQUIRE_FIXTURES();
    const Loaded l = load("mini-multi");
    ThreadPool pool(2);
    DecoderState state(l.model.dims());
    set_audio(l.model, "jfk", state, pool);
    const nlohmann::json ref =
        test::read_json(fixtures_dir() / "mini-multi" / "jfk" / "results.json")["decode"]["transcribe_en_ts"];
    DecodingOptions options;
    options.language = "en";
    options.temperature = 1e-3f;
    std::mt19937 rng(11);
    const DecodingResult got = decode(l.model, l.tokenizer, state, options, rng, pool);
    EXPECT_EQ(got.tokens, ref["tokens"].get<std::vector<int32_t>>());
    EXPECT_EQ(got.temperature, 1e-3f);
}

// Sequences decoded side by side share one audio cache and one batch a step. Where the choice is
// forced (best_of samples at a temperature far below the smallest margin, a single beam) every
// sequence is the greedy one: the batched forward pass gives the same logits as the single one.
struct GroupCase {
    const char* name;
    std::optional<int32_t> beam_size, best_of;
    float temperature;
};

class GroupDecodeTest : public testing::TestWithParam<GroupCase> {};

TEST_P(GroupDecodeTest, ForcedChoicesEqualGreedy) {
    LUMARO_REQUIRE_FIXTURES();
    const Loaded l = load("mini-multi");
    ThreadPool pool(2);
    DecoderState state(l.model.dims());
    set_audio(l.model, "jfk", state, pool);
    const nlohmann::json ref =
        test::read_json(fixtures_dir() / "mini-multi" / "jfk" / "results.json")["decode"]["transcribe_en_ts"];
    DecodingOptions options;
    options.language = "en";
    options.temperature = GetParam().temperature;
    options.beam_size = GetParam().beam_size;
    options.best_of = GetParam().best_of;
    std::mt19937 rng(11);
    const DecodingResult got = decode(l.model, l.tokenizer, state, options, rng, pool);
    EXPECT_EQ(got.tokens, ref["tokens"].get<std::vector<int32_t>>());
    EXPECT_NEAR(got.avg_logprob, ref["avg_logprob"].get<double>(), 1e-3);
    EXPECT_NEAR(got.no_speech_prob, ref["no_speech_prob"].get<double>(), 1e-3 * ref["no_speech_prob"].get<double>());
}

const GroupCase kGroupCases[] = {
    {"best_of_4", std::nullopt, 4, 1e-3f},
    {"one_beam", 1, std::nullopt, 0.0f},
};
INSTANTIATE_TEST_SUITE_P(Forced, GroupDecodeTest, testing::ValuesIn(kGroupCases),
                         [](const testing::TestParamInfo<GroupCase>& i) { return std::string(i.param.name); });

// decode() with five beams against the reference's decode of the same window, on every kernel path
// (the batched decoder has kernels of its own).
class BeamDecode : public testing::TestWithParam<kernels::Path> {};

TEST_P(BeamDecode, MatchesReference) {
    LUMARO_REQUIRE_FIXTURES();
    LUMARO_REQUIRE_KERNEL_PATH(GetParam());
    const test::ScopedKernelPath path(GetParam());
    const Loaded l = load("mini-multi");
    ThreadPool pool(2);
    DecoderState state(l.model.dims());
    set_audio(l.model, "jfk", state, pool);
    const nlohmann::json ref =
        test::read_json(fixtures_dir() / "mini-multi" / "jfk" / "results.json")["decode"]["transcribe_en_ts_beam5"];
    DecodingOptions options;
    options.language = "en";
    options.beam_size = 5;
    std::mt19937 rng(0);
    const DecodingResult got = decode(l.model, l.tokenizer, state, options, rng, pool);
    EXPECT_EQ(got.tokens, ref["tokens"].get<std::vector<int32_t>>());
    EXPECT_EQ(got.text, ref["text"].get<std::string>());
    EXPECT_NEAR(got.avg_logprob, ref["avg_logprob"].get<double>(), 1e-3);
    EXPECT_DOUBLE_EQ(got.compression_ratio, ref["compression_ratio"].get<double>());
}

INSTANTIATE_TEST_SUITE_P(Paths, BeamDecode, testing::ValuesIn(test::kAllPaths),
                         [](const testing::TestParamInfo<kernels::Path>& i) { return kernels::path_name(i.param); });

TEST(BeamOptions, RejectsBadOptions) {
    LUMARO_REQUIRE_FIXTURES();
    const Loaded l = load("mini-multi");
    ThreadPool pool(2);
    DecoderState state(l.model.dims());
    set_audio(l.model, "jfk", state, pool);
    std::mt19937 rng(0);
    DecodingOptions options;
    options.language = "en";
    options.beam_size = 0;
    EXPECT_THROW(decode(l.model, l.tokenizer, state, options, rng, pool), std::invalid_argument);
    options.beam_size = 2;
    options.length_penalty = 1.5;
    EXPECT_THROW(decode(l.model, l.tokenizer, state, options, rng, pool), std::invalid_argument);
}

// ---- the filters on hand-made logits -----------------------------------------------------------

TEST(SuppressTokens, DefaultListIsTheReferences) {
    LUMARO_REQUIRE_FIXTURES();
    const nlohmann::json ref = test::read_json(fixtures_dir() / "tokenizer.json");
    for (const auto& [layout, n_vocab, file] :
         {std::tuple{"multilingual_99", 51865, "multilingual.tiktoken"}, std::tuple{"gpt2_99", 51864, "gpt2.tiktoken"},
          std::tuple{"multilingual_100", 51866, "multilingual.tiktoken"}}) {
        const Tokenizer tk = Tokenizer::load(test::assets_dir() / file, n_vocab);
        EXPECT_EQ(default_suppress_tokens(tk), ref[layout]["default_suppress_tokens"].get<std::vector<int32_t>>())
            << layout;
    }
}

struct RuleCase {
    const char* name;
    std::vector<int32_t> sampled;  // offsets: >= 1000 means timestamp (value - 1000)
    std::vector<int32_t> allowed;  // tokens left finite among the probes, same encoding; -1 = eot
};

std::string rule_case_name(const testing::TestParamInfo<RuleCase>& info) { return info.param.name; }

class TimestampRuleTest : public testing::TestWithParam<RuleCase> {};

// Flat logits over a multilingual vocabulary, so only the rules decide what stays possible. The
// probes are text token 100, eot, and timestamps 0, 10, 50, 51 and 60 (x 0.02 s).
TEST_P(TimestampRuleTest, LeavesOnlyAllowedTokens) {
    LUMARO_REQUIRE_FIXTURES();
    const Tokenizer tk = Tokenizer::load(test::assets_dir() / "multilingual.tiktoken", 51865);
    const auto decode_id = [&](int32_t v) {
        return v == -1 ? tk.eot() : v >= 1000 ? tk.timestamp_begin() + (v - 1000) : v;
    };
    std::vector<int32_t> tokens = tk.sot_sequence("en", "transcribe");
    LogitFilters f;
    f.tokenizer = &tk;
    f.sample_begin = static_cast<int32_t>(tokens.size());
    f.suppress_blank = false;
    f.max_initial_timestamp_index = 50;
    for (int32_t v : GetParam().sampled) tokens.push_back(decode_id(v));
    std::vector<float> logits(51865, 0.0f);
    // Text wins outright over any one timestamp, but not over all 1501 together: the logsumexp rule
    // then forces a timestamp wherever one is allowed. Make text clearly likelier to see the pair rules.
    logits[100] = 20.0f;
    f.apply(logits, tokens);
    std::vector<int32_t> allowed;
    for (int32_t v : {100, -1, 1000, 1010, 1050, 1051, 1060})
        if (std::isfinite(logits[static_cast<size_t>(decode_id(v))])) allowed.push_back(v);
    EXPECT_EQ(allowed, GetParam().allowed);
}

const RuleCase kRuleCases[] = {
    // First token: a timestamp no later than 1.00 s.
    {"first_is_initial_timestamp", {}, {1000, 1010, 1050}},
    // After <|0.20|> text: text, eot, or a closing timestamp later than 0.20 s (no empty segment).
    {"after_text_closing_timestamp", {1010, 100}, {100, -1, 1050, 1051, 1060}},
    // After text then <|1.00|>: no text; a timestamp from 1.00 s on. Eot is allowed by the pair
    // rule but loses to the timestamps' summed probability.
    {"after_single_timestamp", {1010, 100, 1050}, {1050, 1051, 1060}},
    // After a closed pair: no timestamp.
    {"after_timestamp_pair", {1010, 100, 1050, 1050}, {100, -1}},
};
INSTANTIATE_TEST_SUITE_P(Rules, TimestampRuleTest, testing::ValuesIn(kRuleCases), rule_case_name);

TEST(CompressionRatio, IsLengthOverZlibLength) {
    // 100 identical bytes compress to 12 bytes with zlib at its default level.
    EXPECT_NEAR(compression_ratio(std::string(100, 'a')), 100.0 / 12.0, 1e-12);
    EXPECT_LT(compression_ratio("ab"), 1.0);
}

}  // namespace
}  // namespace lumaro::whisper
