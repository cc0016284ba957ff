// Several sequences decoded side by side: the multi-row kernels against plain loops, and the
// batched decoder with its re-ranked caches against each sequence decoded alone.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "decoder.h"
#include "encoder.h"
#include "encoded_fixture.h"
#include "fixtures.h"
#include "fp16.h"
#include "kernels.h"
#include "model.h"
#include "npy.h"

namespace lumaro::whisper {
namespace {

// Dimensions of one matmul case: a weight matrix of rows by cols, applied to n_x input vectors of
// cols values each.
struct Shape {
    int64_t rows, cols, n_x;
};

class MatmulRowsTest : public testing::TestWithParam<Shape> {};

// Fills fp16 weights, inputs and biases from a fixed seed, runs the kernel once for all the input
// vectors, then recomputes each output as a plain dot product plus bias.
TEST_P(MatmulRowsTest, EqualsOneDotProductPerPair) {
    const auto [rows, cols, n_x] = GetParam();
    std::mt19937 rng(5);
    std::normal_distribution<float> dist;
    std::vector<uint16_t> w(static_cast<size_t>(rows * cols));
    for (auto& v : w) v = fp32_to_fp16(dist(rng));
    std::vector<float> x(static_cast<size_t>(n_x * cols)), bias(static_cast<size_t>(rows));
    for (auto& v : x) v = dist(rng);
    for (auto& v : bias) v = dist(rng);
    // The output stride is three floats wider than a result row, so a kernel that packed its
    // results by rows instead of ldy would put the second vector's values in the wrong place.
    const int64_t ldy = rows + 3;
    std::vector<float> y(static_cast<size_t>(n_x * ldy), -7.0f);
    // The row range is [1, rows). Row 0 is left out on purpose, so its slot must still hold the -7
    // fill afterwards.
    kernels::matmul_f16_rows(w.data(), cols, 1, rows, x.data(), n_x, bias.data(), y.data(), ldy);
    for (int64_t i = 0; i < n_x; ++i) {
        EXPECT_EQ(y[static_cast<size_t>(i * ldy)], -7.0f) << "row 0 is outside the range";
        for (int64_t r = 1; r < rows; ++r) {
            // The reference sums in double, starting from the bias, so that nearly all the
            // rounding error measured below belongs to the kernel.
            double want = bias[static_cast<size_t>(r)];
            for (int64_t c = 0; c < cols; ++c)
                want += static_cast<double>(fp16_to_fp32(w[static_cast<size_t>(r * cols + c)])) *
                        x[static_cast<size_t>(i * cols + c)];
            // The allowance grows with the square root of the number of terms: about 4.8e-4 for 23
            // columns and 3.6e-3 for 1280.
            EXPECT_NEAR(y[static_cast<size_t>(i * ldy + r)], want, 1e-4 * std::sqrt(static_cast<double>(cols)))
                << i << "," << r;
        }
    }
}

// As row 0 is skipped, the kernel computes 8, 69, 32, 64 and 7 rows in these cases, both powers of
// two and counts that leave a remainder.
const Shape kShapes[] = {{9, 384, 1}, {70, 384, 5}, {33, 40, 8}, {65, 23, 11}, {8, 1280, 3}};
INSTANTIATE_TEST_SUITE_P(Shapes, MatmulRowsTest, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape>& i) {
                             return std::to_string(i.param.rows) + "x" + std::to_string(i.param.cols) + "_n" +
                                    std::to_string(i.param.n_x);
                         });

// Keys and values are stored as dh rows of T floats, so element d of time step t is at d * T + t.
// Queries and outputs have strides (20 and 11) wider than dh, while the scores are packed n by T.
TEST(AttentionRows, ScoresAndValuesEqualPlainLoops) {
    std::mt19937 rng(9);
    std::normal_distribution<float> dist;
    const int64_t dh = 8, T = 37, ldq = 20, ldo = 11;
    for (int64_t n : {1, 3, 5}) {
        std::vector<float> q(static_cast<size_t>(n * ldq)), kt(static_cast<size_t>(dh * T)),
            vt(static_cast<size_t>(dh * T));
        for (auto* v : {&q, &kt, &vt})
            for (float& f : *v) f = dist(rng);
        std::vector<float> sc(static_cast<size_t>(n * T)), out(static_cast<size_t>(n * ldo), -7.0f);
        kernels::attention_scores_rows(q.data(), ldq, kt.data(), dh, T, n, sc.data());
        // The kernel's own scores are the input here and in the reference below, so an error in
        // the first kernel is not counted against the second.
        kernels::attention_values_rows(sc.data(), vt.data(), dh, T, n, out.data(), ldo);
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t t = 0; t < T; ++t) {
                double want = 0.0;
                for (int64_t d = 0; d < dh; ++d)
                    want +=
                        static_cast<double>(q[static_cast<size_t>(i * ldq + d)]) * kt[static_cast<size_t>(d * T + t)];
                EXPECT_NEAR(sc[static_cast<size_t>(i * T + t)], want, 1e-4) << n << ": " << i << "," << t;
            }
            for (int64_t d = 0; d < dh; ++d) {
                double want = 0.0;
                for (int64_t t = 0; t < T; ++t)
                    want +=
                        static_cast<double>(sc[static_cast<size_t>(i * T + t)]) * vt[static_cast<size_t>(d * T + t)];
                EXPECT_NEAR(out[static_cast<size_t>(i * ldo + d)], want, 1e-3) << n << ": " << i << "," << d;
            }
            // The float just after each output row's dh values belongs to the stride gap and must
            // keep its fill.
            EXPECT_EQ(out[static_cast<size_t>(i * ldo + dh)], -7.0f);
        }
    }
}

// Three sequences from one prompt, each step one batch, re-ranked twice (one sequence's prefix
// taken by two, then a rotation): every sequence's logits equal those of its whole history
// decoded alone without cache.
TEST(BatchedDecoder, ReorderedSequencesMatchTheirHistories) {
    LUMARO_REQUIRE_FIXTURES();
    const Model model = Model::load(test::checkpoint_path("mini-multi"));
    ThreadPool pool(2);
    EncoderState enc;
    const std::vector<float> features = test::encode_jfk(model, enc, pool);
    DecoderState batch(model.dims()), single(model.dims());
    decoder_set_audio(model, batch, features, pool);
    decoder_set_audio(model, single, features, pool);

    const std::vector<int32_t> prompt{50258, 50259, 50359};
    std::vector<std::vector<int32_t>> seqs(3, prompt);
    std::vector<float> logits;
    // Index of the prompt's last token, the one position whose logits are requested.
    const int32_t last = 2;
    decoder_forward(model, batch, prompt, std::span(&last, 1), logits, pool);
    decoder_fork(batch, 3);
    const std::vector<std::vector<int32_t>> steps{{100, 200, 300}, {7, 8, 9}, {1000, 2000, 3000}, {11, 12, 13}};
    // Entry i names the sequence that slot i continues. With {0, 0, 1} after the first step, the
    // histories end in 100, 7 then 100, 8 then 200, 9; the last entry, {1, 1, 1}, makes all three
    // slots continue slot 1.
    const std::vector<std::vector<int32_t>> reorders{{0, 1, 2}, {0, 0, 1}, {2, 0, 1}, {1, 1, 1}};
    const int64_t V = model.dims().n_vocab;
    for (size_t s = 0; s < steps.size(); ++s) {
        decoder_reorder(batch, reorders[s]);
        // Built apart from seqs because sources repeat and move: under {2, 0, 1}, writing slot 0
        // in place would lose the history that slot 1 needs.
        std::vector<std::vector<int32_t>> next;
        for (int32_t src : reorders[s]) next.push_back(seqs[static_cast<size_t>(src)]);
        seqs = next;
        for (size_t i = 0; i < 3; ++i) seqs[i].push_back(steps[s][i]);
        decoder_forward_batch(model, batch, steps[s], logits, pool);
        for (size_t i = 0; i < 3; ++i) {
            std::vector<float> want;
            const int32_t row = static_cast<int32_t>(seqs[i].size()) - 1;
            // Each comparison feeds the full history from position zero, so the previous one's
            // cached tokens have to go. The audio was set once before the loop and serves all
            // these passes.
            single.reset();
            decoder_forward(model, single, seqs[i], std::span(&row, 1), want, pool);
            float worst = 0.0f;
            // The batch's logits are packed one vocabulary row per sequence, so sequence i starts
            // at i * V.
            for (int64_t v = 0; v < V; ++v)
                worst =
                    std::max(worst, std::abs(logits[static_cast<size_t>(i) * V + v] - want[static_cast<size_t>(v)]));
            EXPECT_LT(worst, 5e-4f) << "step " << s << ", sequence " << i;
        }
    }
}

}  // namespace
}  // namespace lumaro::whisper
