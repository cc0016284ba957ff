// Encoder output and decoder logits (with and without the key/value cache) against the reference,
// on every kernel path this CPU can run.
// Tolerances: MANIFEST comparison_guide, about 5-15x the float noise between a float32 and a
// float64 reference: encoder 1e-4 (from the fixture mel), logits 5e-4 (from the fixture encoder output).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "decoder.h"
#include "encoder.h"
#include "fixtures.h"
#include "kernel_paths.h"
#include "model.h"
#include "npy.h"

namespace lumaro::whisper {
namespace {

using test::fixtures_dir;

constexpr float kEncoderAtol = 1e-4f;
constexpr float kLogitsAtol = 5e-4f;

// The two strings build paths: the checkpoint file's name, the directory holding the expected
// results, and the mel file's name.
struct Case {
    const char* checkpoint;
    const char* input;
};

using Param = std::tuple<Case, kernels::Path>;

std::string case_name(const testing::TestParamInfo<Param>& info) {
    const Case& c = std::get<0>(info.param);
    std::string s = std::string(c.checkpoint) + "_" + c.input + "_" + kernels::path_name(std::get<1>(info.param));
    // Test names may hold only letters, digits and underscores, so the dash in a checkpoint name
    // must go: "mini-en" with "jfk" gives a name starting "mini_en_jfk_".
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

// Callers check that both buffers hold n floats before calling; n = 0 gives 0.
float max_abs_diff(const float* a, const float* b, size_t n) {
    float m = 0.0f;
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// SetUp loads the model and expected results of one case under one kernel path, and the tests then
// compare through check_prefix or encode directly.
class ForwardTest : public testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        // Both checks can skip by returning from SetUp, so they stand here and not in a helper,
        // and come before the work that needs files or the path.
        LUMARO_REQUIRE_FIXTURES();
        LUMARO_REQUIRE_KERNEL_PATH(std::get<1>(GetParam()));
        // Built in place because the guard cannot be copied and its path must first be known to
        // run on this CPU; set_path throws otherwise.
        path_.emplace(std::get<1>(GetParam()));
        const Case& c = std::get<0>(GetParam());
        model_ = std::make_unique<Model>(Model::load(test::checkpoint_path(c.checkpoint)));
        dir_ = fixtures_dir() / c.checkpoint / c.input;
        results_ = test::read_json(dir_ / "results.json");
    }

    // Decoder logits for prefix p with the fixture's encoder output; kv_split < 0: one pass.
    std::vector<float> logits(const std::vector<int32_t>& tokens, const std::vector<int32_t>& rows, int kv_split) {
        const test::NpyArray enc = test::load_npy(dir_ / "encoder.npy");
        DecoderState state(model_->dims());
        // One fresh state receives the audio once, and every pass below continues on it.
        decoder_set_audio(*model_, state, enc.values, pool_);
        std::vector<float> out;
        if (kv_split < 0) {
            decoder_forward(*model_, state, tokens, rows, out, pool_);
            return out;
        }
        const size_t V = static_cast<size_t>(model_->dims().n_vocab);
        out.assign(rows.size() * V, 0.0f);
        std::vector<float> step;
        std::vector<int32_t> first_rows(static_cast<size_t>(kv_split));
        // Asks for all of the first pass's positions, so that step holds position i at offset i *
        // V.
        for (int i = 0; i < kv_split; ++i) first_rows[static_cast<size_t>(i)] = i;
        decoder_forward(*model_, state, std::span(tokens).first(static_cast<size_t>(kv_split)), first_rows, step,
                        pool_);
        // Copies one position's logits into each slot of out that asks for it and drops the
        // others. With rows {2, 3}, position 3 lands in slot 1, at offset V.
        const auto keep = [&](int pos, const float* src) {
            for (size_t r = 0; r < rows.size(); ++r)
                if (rows[r] == pos) std::copy(src, src + V, out.begin() + static_cast<std::ptrdiff_t>(r * V));
        };
        for (int i = 0; i < kv_split; ++i) keep(i, step.data() + static_cast<size_t>(i) * V);
        // Feeds the remaining tokens one at a time, with the state carrying the earlier ones. Row
        // numbers count within the tokens passed, hence row 0 each time. Five tokens with kv_split
        // 3 make three passes: positions 0 to 2, then 3, then 4.
        for (size_t pos = static_cast<size_t>(kv_split); pos < tokens.size(); ++pos) {
            const int32_t row0 = 0;
            decoder_forward(*model_, state, std::span(tokens).subspan(pos, 1), std::span(&row0, 1), step, pool_);
            keep(static_cast<int>(pos), step.data());
        }
        return out;
    }

    // The string in which both picks the reference file and the mode: "kvcache" splits the tokens
    // at the fixture's kv_split, and other values run them in one pass.
    void check_prefix(const std::string& prefix, const std::string& which) {
        const nlohmann::json& p = results_["prefixes"][prefix];
        const std::vector<int32_t> tokens = p["tokens"].get<std::vector<int32_t>>();
        const test::NpyArray ref = test::load_npy(dir_ / ("logits_" + prefix + "_" + which + ".npy"));
        const int32_t n_rows = static_cast<int32_t>(ref.shape[0]);
        std::vector<int32_t> rows;
        // The reference stores only the last n_rows positions: six tokens and four rows give
        // positions 2, 3, 4 and 5.
        for (int32_t r = 0; r < n_rows; ++r) rows.push_back(static_cast<int32_t>(tokens.size()) - n_rows + r);
        const std::vector<float> got = logits(tokens, rows, which == "kvcache" ? p["kv_split"].get<int>() : -1);
        ASSERT_EQ(got.size(), ref.values.size());
        EXPECT_LE(max_abs_diff(got.data(), ref.values.data(), got.size()), kLogitsAtol) << prefix << " " << which;
        // The argmax of every stored row is the reference's (all of their margins are far above the noise).
        const auto& argmaxes = p["argmax_per_position"];
        const size_t V = static_cast<size_t>(model_->dims().n_vocab);
        for (size_t r = 0; r < rows.size(); ++r) {
            // The logits are indexed by stored row r, but the argmax list by token position, so
            // rows[r] translates between them.
            const float* row = got.data() + r * V;
            EXPECT_EQ(std::max_element(row, row + V) - row, argmaxes[static_cast<size_t>(rows[r])].get<int64_t>())
                << prefix << " row " << rows[r];
        }
    }

    // Declared first and so destroyed last: the process's own path returns only after the pool and
    // the model are gone.
    std::optional<test::ScopedKernelPath> path_;
    ThreadPool pool_{2};
    std::unique_ptr<Model> model_;
    std::filesystem::path dir_;
    nlohmann::json results_;
};

// The file encoder.npy is the expected output here but the decoder's input in logits(), so an
// encoder error cannot spread into the logits tests.
TEST_P(ForwardTest, EncoderMatchesReference) {
    const test::NpyArray mel =
        test::load_npy(fixtures_dir() / "mel" / (std::string(std::get<0>(GetParam()).input) + ".mel80.npy"));
    const test::NpyArray ref = test::load_npy(dir_ / "encoder.npy");
    EncoderState state;
    std::vector<float> out;
    encode(*model_, mel.values, state, pool_, out);
    ASSERT_EQ(out.size(), ref.values.size());
    EXPECT_LE(max_abs_diff(out.data(), ref.values.data(), out.size()), kEncoderAtol);
}

TEST_P(ForwardTest, LogitsP1WithoutCache) { check_prefix("p1", "nocache"); }
TEST_P(ForwardTest, LogitsP1WithCache) { check_prefix("p1", "kvcache"); }
TEST_P(ForwardTest, LogitsP2WithoutCache) { check_prefix("p2", "nocache"); }
TEST_P(ForwardTest, LogitsP2WithCache) { check_prefix("p2", "kvcache"); }

const Case kCases[] = {
    {"mini-multi", "jfk"}, {"mini-multi", "espeak_en_a"}, {"mini-en", "jfk"}, {"mini-en", "espeak_en_a"}};
// Crosses the four cases with every kernel path, so a path this CPU lacks shows up as skipped
// tests.
INSTANTIATE_TEST_SUITE_P(Fixtures, ForwardTest,
                         testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(test::kAllPaths)), case_name);

}  // namespace
}  // namespace lumaro::whisper
