// The kernel path chosen for a CPU's flags and a limit, and every kernel on each path against the
// plain one on the same inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fp16.h"
#include "kernel_paths.h"
#include "kernels.h"

namespace lumaro::whisper {
namespace {

using kernels::Path;

TEST(ChoosePath, WidestTheFlagsAllowUnderTheLimit) {
    const kernels::CpuFlags none{}, avx2{true, false}, avx512{true, true}, avx512_alone{false, true};
    const kernels::CpuFlags avx_vnni{.avx2_fma_f16c = true, .avx_vnni = true},
        vnni{.avx2_fma_f16c = true, .avx512f = true, .avx512_vnni = true}, bf16{true, true, true, true, true, true},
        bf16_without_bw{true, true, false, true, true, true};
    struct Row {
        kernels::CpuFlags flags;
        const char* limit;
        Path want;
    };
    const Row rows[] = {
        {none, nullptr, Path::plain},
        {avx2, nullptr, Path::avx2},
        {avx512, nullptr, Path::avx512},
        {avx512_alone, nullptr, Path::plain},
        {avx512, "", Path::avx512},
        {avx512, "avx512", Path::avx512},
        {avx512, "avx2", Path::avx2},
        {avx512, "plain", Path::plain},
        {avx2, "avx512", Path::avx2},
        {avx2, "plain", Path::plain},
        {none, "avx2", Path::plain},
        // The VNNI and BF16 paths: AVX-VNNI without AVX-512 and the reverse; BF16 needs BW too.
        {avx_vnni, nullptr, Path::avx_vnni},
        {vnni, nullptr, Path::avx512_vnni},
        {vnni, "avx_vnni", Path::avx2},
        {bf16, nullptr, Path::avx512_bf16},
        {bf16, "avx512_vnni", Path::avx512_vnni},
        {bf16_without_bw, nullptr, Path::avx512_vnni},
        {bf16, "avx_vnni", Path::avx_vnni},
    };
    for (const Row& r : rows)
        EXPECT_EQ(kernels::choose_path(r.flags, r.limit), r.want)
            << r.flags.avx2_fma_f16c << r.flags.avx512f << " limit " << (r.limit ? r.limit : "(none)");
}

TEST(ChoosePath, UnknownLimitIsAnError) {
    for (const char* bad : {"AVX2", "sse", "avx512 "}) {
        try {
            kernels::choose_path({true, true}, bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "LUMARO_WHISPER_KERNELS is '" + std::string(bad) +
                          "'; expected plain, avx2, avx_vnni, avx512, avx512_vnni or avx512_bf16");
        }
    }
}

TEST(ChoosePath, SetPathRefusesWhatTheCpuLacks) {
    for (Path p : test::kAllPaths) {
        if (test::cpu_can_run(p)) {
            const test::ScopedKernelPath scoped(p);
            EXPECT_EQ(kernels::active_path(), p);
        } else {
            EXPECT_THROW(kernels::set_path(p), std::invalid_argument);
        }
    }
}

// Every kernel's output on one path, for inputs of awkward sizes (tails of every vector width).
struct Outputs {
    std::vector<float> matvec, rows, scores, values, gather, softmax, gelu, lse, dot, axpy, add, layer_norm;
};

Outputs run_all() {
    std::mt19937 rng(11);
    std::normal_distribution<float> dist;
    const auto fill = [&](std::vector<float>& v, float scale) {
        for (float& x : v) x = scale * dist(rng);
    };
    Outputs o;
    // 93 columns: a pass of 64, one of 16 and 13 left over (AVX2: two of 32, three of 8 and 5).
    const int64_t rows = 37, cols = 93, n_x = 5;
    std::vector<uint16_t> w(static_cast<size_t>(rows * cols));
    for (uint16_t& h : w) h = fp32_to_fp16(0.2f * dist(rng));
    std::vector<float> x(static_cast<size_t>(n_x * cols)), bias(static_cast<size_t>(rows));
    fill(x, 1.0f);
    fill(bias, 1.0f);
    o.matvec.resize(static_cast<size_t>(rows));
    kernels::matvec_f16(w.data(), cols, 0, rows, x.data(), bias.data(), o.matvec.data());
    o.rows.resize(static_cast<size_t>(n_x * rows));
    kernels::matmul_f16_rows(w.data(), cols, 0, rows, x.data(), n_x, bias.data(), o.rows.data(), rows);

    // Seven rows: a full pass of six and one more; fourteen channels: groups of four and two more.
    const int64_t dh = 14, T = 101, n = 7;
    std::vector<float> q(static_cast<size_t>(n * dh)), kt(static_cast<size_t>(dh * T)), vt(kt.size());
    fill(q, 0.5f);
    fill(kt, 1.0f);
    fill(vt, 1.0f);
    o.scores.resize(static_cast<size_t>(n * T));
    kernels::attention_scores_rows(q.data(), dh, kt.data(), dh, T, n, o.scores.data());
    std::vector<float> probs = o.scores;
    for (int64_t i = 0; i < n; ++i) kernels::softmax(probs.data() + i * T, T);
    o.values.resize(static_cast<size_t>(n * dh));
    kernels::attention_values_rows(probs.data(), vt.data(), dh, T, n, o.values.data(), dh);

    // One query over keys and values picked by a table of rows (repeats and all, as beams that
    // share a prefix have), and over the first rows in order; 64 dimensions as every model has, and
    // an odd 12. Eleven and seven keys leave remainders after groups of four.
    for (const int64_t width : {int64_t{64}, int64_t{12}}) {
        const int64_t stride = 3 * width, n_rows = 9;
        std::vector<float> qg(static_cast<size_t>(width)), k(static_cast<size_t>(n_rows * stride)), v(k.size());
        fill(qg, 0.3f);
        fill(k, 1.0f);
        fill(v, 1.0f);
        const std::vector<int32_t> table{4, 0, 0, 8, 2, 7, 7, 1, 3, 5, 6};
        std::vector<float> sc(table.size()), out(static_cast<size_t>(width));
        kernels::attention_gather(qg.data(), k.data() + width, v.data() + width, table.data(), stride, width,
                                  static_cast<int64_t>(table.size()), sc.data(), out.data());
        o.gather.insert(o.gather.end(), out.begin(), out.end());
        kernels::attention_gather(qg.data(), k.data(), v.data(), nullptr, stride, width, 7, sc.data(), out.data());
        o.gather.insert(o.gather.end(), out.begin(), out.end());
    }

    o.softmax.resize(45);
    fill(o.softmax, 4.0f);
    o.softmax[3] = o.softmax[40] = -std::numeric_limits<float>::infinity();
    kernels::softmax(o.softmax.data(), static_cast<int64_t>(o.softmax.size()));
    o.gelu.resize(1001);
    fill(o.gelu, 3.0f);
    kernels::gelu(o.gelu.data(), o.gelu.size());
    std::vector<float> l(51865);
    fill(l, 5.0f);
    std::vector<float> masked = l;
    masked[7] = -std::numeric_limits<float>::infinity();
    o.lse = {kernels::log_sum_exp(masked.data(), static_cast<int64_t>(masked.size()))};
    o.dot = {kernels::dot(l.data(), l.data() + 1000, 999)};
    o.axpy.assign(l.begin(), l.begin() + 333);
    kernels::axpy(o.axpy.data(), l.data() + 2000, 0.37f, 333);
    o.add.assign(l.begin() + 3000, l.begin() + 3037);
    kernels::add(o.add.data(), l.data() + 4000, o.add.size());
    // Three rows of an awkward width, shifted far from zero (a mean to take out).
    const int64_t width = 83;
    std::vector<float> ln_x(static_cast<size_t>(3 * width)), gamma(static_cast<size_t>(width)), beta(gamma.size());
    fill(ln_x, 2.0f);
    for (float& v : ln_x) v += 30.0f;
    fill(gamma, 1.0f);
    fill(beta, 1.0f);
    o.layer_norm.resize(ln_x.size());
    kernels::layer_norm(ln_x.data(), width, 0, 3, gamma.data(), beta.data(), o.layer_norm.data());
    return o;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float atol, float rtol,
                  const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], atol + rtol * std::fabs(want[i])) << what << " [" << i << "]";
}

class KernelPathTest : public testing::TestWithParam<Path> {};

TEST_P(KernelPathTest, MatchesThePlainPath) {
    LUMARO_REQUIRE_KERNEL_PATH(GetParam());
    Outputs plain, wide;
    {
        const test::ScopedKernelPath p(Path::plain);
        plain = run_all();
    }
    {
        const test::ScopedKernelPath p(GetParam());
        wide = run_all();
    }
    // Sums in another order: a few float32 roundings of the largest terms.
    expect_close(wide.matvec, plain.matvec, 1e-5f, 1e-5f, "matvec_f16");
    expect_close(wide.rows, plain.rows, 1e-5f, 1e-5f, "matmul_f16_rows");
    expect_close(wide.scores, plain.scores, 1e-5f, 1e-5f, "attention_scores_rows");
    expect_close(wide.values, plain.values, 1e-5f, 1e-5f, "attention_values_rows");
    expect_close(wide.gather, plain.gather, 1e-5f, 1e-5f, "attention_gather");
    // The polynomial exp and erf against libm: a few ulp, and -inf gives exactly 0.
    expect_close(wide.softmax, plain.softmax, 0.0f, 1e-6f, "softmax");
    EXPECT_EQ(wide.softmax[3], 0.0f);
    EXPECT_EQ(wide.softmax[40], 0.0f);
    expect_close(wide.gelu, plain.gelu, 1e-6f, 1e-6f, "gelu");
    expect_close(wide.lse, plain.lse, 0.0f, 1e-6f, "log_sum_exp");
    expect_close(wide.dot, plain.dot, 1e-4f, 1e-5f, "dot");
    expect_close(wide.layer_norm, plain.layer_norm, 1e-6f, 1e-6f, "layer_norm");
    expect_close(wide.axpy, plain.axpy, 1e-6f, 1e-6f, "axpy");  // one rounding fewer with FMA
    EXPECT_EQ(wide.add, plain.add);
}

TEST_P(KernelPathTest, WidensEveryHalfAsTheScalarConversionDoes) {
    LUMARO_REQUIRE_KERNEL_PATH(GetParam());
    const test::ScopedKernelPath p(GetParam());
    std::vector<uint16_t> all(65536);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
    std::vector<float> row(all.size() + 3);
    // An odd length and offset exercise the vector body and the scalar tail.
    kernels::f16_to_f32(all.data() + 1, row.data(), all.size() - 1);
    for (size_t i = 1; i < all.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(row[i - 1]), std::bit_cast<uint32_t>(fp16_to_fp32(all[i]))) << std::hex << i;
}

// The low-precision products of every precision, for a table of shapes: a partial last panel, row
// counts below, at and past a block of rows, a bias or none, stores added to what is there and
// stored transposed. Each against the exact float32 product within the rounding of its inputs, and
// against the plain path's.
struct PackedCase {
    int64_t rows, cols, n;
    bool bias, accumulate, transposed;
};
constexpr PackedCase kPackedCases[] = {
    {37, 92, 1, true, false, false}, {37, 92, 5, false, false, false}, {64, 256, 13, true, true, false},
    {21, 384, 8, true, false, true}, {16, 4, 2, false, true, false},   {100, 1540, 7, true, false, false},
};

struct PackedRun {
    std::vector<float> y, bound;
};

PackedRun run_packed(kernels::Precision precision, const PackedCase& c) {
    std::mt19937 rng(static_cast<unsigned>(c.rows * 131 + c.cols + c.n));
    std::normal_distribution<float> dist;
    std::vector<float> w(static_cast<size_t>(c.rows * c.cols)), x(static_cast<size_t>(c.n * c.cols)),
        bias(static_cast<size_t>(c.rows));
    for (float& v : w) v = 0.05f * dist(rng);
    for (float& v : x) v = dist(rng);
    x[3] = 40.0f;  // an outlier sets its row's scale
    for (float& v : bias) v = dist(rng);
    const kernels::PackedWeights p = kernels::pack_weights(precision, nullptr, w.data(), c.rows, c.cols);
    std::vector<uint8_t> xq(static_cast<size_t>(c.n * kernels::packed_row_bytes(precision, c.cols)));
    std::vector<float> xs(static_cast<size_t>(c.n));
    kernels::pack_rows(precision, x.data(), c.cols, 0, c.n, xq.data(), xs.data());
    PackedRun r;
    r.y.assign(static_cast<size_t>(c.n * c.rows), 0.5f);
    const int64_t ldy = c.transposed ? 1 : c.rows, cs = c.transposed ? c.n : 1;
    // Two calls over halves of the panels and rows, as the thread pool splits them.
    const int64_t half_p = p.panels() / 2, half_n = c.n / 2;
    for (const auto& [i0, i1, p0, p1] :
         {std::array<int64_t, 4>{0, half_n, 0, p.panels()}, std::array<int64_t, 4>{half_n, c.n, 0, half_p},
          std::array<int64_t, 4>{half_n, c.n, half_p, p.panels()}})
        kernels::packed_product(p, xq.data(), xs.data(), i0, i1, p0, p1, c.bias ? bias.data() : nullptr, r.y.data(),
                                ldy, cs, c.accumulate);
    // The exact product, and what rounding each input to its precision may move it by.
    const float step = precision == kernels::Precision::int8 ? 1.0f / 254.0f : 1.0f / 256.0f;
    for (int64_t i = 0; i < c.n; ++i)
        for (int64_t o = 0; o < c.rows; ++o) {
            double exact = (c.bias ? bias[static_cast<size_t>(o)] : 0.0) + (c.accumulate ? 0.5 : 0.0), mag = 0.0;
            float max_x = 0.0f, max_w = 0.0f;
            for (int64_t k = 0; k < c.cols; ++k) {
                const float a = x[static_cast<size_t>(i * c.cols + k)], b = w[static_cast<size_t>(o * c.cols + k)];
                exact += static_cast<double>(a) * b;
                mag += std::fabs(static_cast<double>(a) * b);
                max_x = std::max(max_x, std::fabs(a));
                max_w = std::max(max_w, std::fabs(b));
            }
            double sum_x = 0.0, sum_w = 0.0;
            for (int64_t k = 0; k < c.cols; ++k) {
                sum_x += std::fabs(x[static_cast<size_t>(i * c.cols + k)]);
                sum_w += std::fabs(w[static_cast<size_t>(o * c.cols + k)]);
            }
            // int8: each value within half a step of its row's largest; bfloat16: of itself.
            const double bound = precision == kernels::Precision::int8 ? step * (max_x * sum_w + max_w * sum_x) + 1e-4
                                                                       : 2.0 * step * mag + 1e-4;
            const size_t at = static_cast<size_t>(c.transposed ? o * c.n + i : i * c.rows + o);
            r.bound.push_back(static_cast<float>(bound));
            r.y[at] -= static_cast<float>(exact);
        }
    return r;
}

class PackedProductTest : public testing::TestWithParam<std::tuple<Path, kernels::Precision>> {};

TEST_P(PackedProductTest, WithinTheRoundingOfItsInputsAndAsThePlainPath) {
    const auto [path, precision] = GetParam();
    LUMARO_REQUIRE_KERNEL_PATH(path);
    for (const PackedCase& c : kPackedCases) {
        PackedRun plain, wide;
        {
            const test::ScopedKernelPath p(Path::plain);
            plain = run_packed(precision, c);
        }
        {
            const test::ScopedKernelPath p(path);
            wide = run_packed(precision, c);
        }
        const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + " n " + std::to_string(c.n);
        // run_packed leaves the error against the exact product (the same index order either way).
        for (size_t i = 0; i < wide.y.size(); ++i) {
            const size_t o = c.transposed ? i / c.n : i % c.rows, row = c.transposed ? i % c.n : i / c.rows;
            const float bound = wide.bound[row * c.rows + o];
            ASSERT_LE(std::fabs(wide.y[i]), bound) << what << " [" << i << "]";
            // The same integer sums (or exact bfloat16 products) in another order of float32 additions.
            ASSERT_NEAR(wide.y[i], plain.y[i], 1e-4f) << what << " [" << i << "] against plain";
        }
    }
}

TEST(PackedWeights, UnpackGivesTheRoundedWeights) {
    std::mt19937 rng(5);
    std::normal_distribution<float> dist;
    const int64_t rows = 19, cols = 12;
    std::vector<float> w(static_cast<size_t>(rows * cols));
    for (float& v : w) v = dist(rng);
    for (const auto precision : {kernels::Precision::int8, kernels::Precision::bfloat16}) {
        const kernels::PackedWeights p = kernels::pack_weights(precision, nullptr, w.data(), rows, cols);
        std::vector<float> row(static_cast<size_t>(cols));
        for (int64_t r = 0; r < rows; ++r) {
            kernels::unpack_row(p, r, row.data());
            float max_w = 0.0f;
            for (int64_t c = 0; c < cols; ++c) max_w = std::max(max_w, std::fabs(w[static_cast<size_t>(r * cols + c)]));
            for (int64_t c = 0; c < cols; ++c) {
                const float want = w[static_cast<size_t>(r * cols + c)];
                const float tol =
                    precision == kernels::Precision::int8 ? max_w / 254.0f * 1.001f : std::fabs(want) / 256.0f;
                EXPECT_NEAR(row[static_cast<size_t>(c)], want, tol) << r << "," << c;
            }
        }
    }
    EXPECT_THROW(kernels::pack_weights(kernels::Precision::int8, nullptr, w.data(), 3, 6), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Paths, PackedProductTest,
                         testing::Combine(testing::ValuesIn(test::kAllPaths),
                                          testing::Values(kernels::Precision::int8, kernels::Precision::bfloat16)),
                         [](const testing::TestParamInfo<std::tuple<Path, kernels::Precision>>& i) {
                             return std::string(kernels::path_name(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) == kernels::Precision::int8 ? "_int8" : "_bfloat16");
                         });

INSTANTIATE_TEST_SUITE_P(Paths, KernelPathTest, testing::ValuesIn(test::kAllPaths),
                         [](const testing::TestParamInfo<Path>& i) { return kernels::path_name(i.param); });

}  // namespace
}  // namespace lumaro::whisper
