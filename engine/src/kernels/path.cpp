// The kernels, written once over a vector type and compiled once per instruction set: CMake builds
// this file for each path with LUMARO_KERNEL_PATH naming it, LUMARO_KERNEL_HEADER its vector header
// and the path's compiler flags. Everything here has internal linkage, so no function compiled for
// a wide path can stand in for another build's copy of it.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "fp16.h"
#include "table.h"
#include LUMARO_KERNEL_HEADER

#define LUMARO_KERNEL_STR2(x) #x
#define LUMARO_KERNEL_STR(x) LUMARO_KERNEL_STR2(x)

namespace lumaro::whisper::kernels::LUMARO_KERNEL_PATH {
namespace {

using V = Vec;
using R = V::T;
constexpr int W = V::lanes;

constexpr int64_t lesser(int64_t a, int64_t b) { return a < b ? a : b; }

void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// f.template operator()<N>() with N = n, for 1 <= n <= Max: a kernel unrolled for each count of rows.
template <int Max, class F>
void with_count(int64_t n, F&& f) {
    if constexpr (Max > 1) {
        if (n < Max) return with_count<Max - 1>(n, f);
    }
    f.template operator()<Max>();
}

// ---- matrix-vector products of float16 weights --------------------------------------------------

void matvec_f16(const uint16_t* w, int64_t cols, int64_t r0, int64_t r1, const float* x, const float* bias, float* y) {
    // One row at a time: the rows are contiguous, so this reads the matrix as a single sequential
    // stream. Interleaving several rows measured at less than half the bandwidth (the prefetchers
    // follow one stream far better than four).
    const int64_t c4 = cols / (4 * W) * (4 * W), c1 = cols / W * W;
    for (int64_t r = r0; r < r1; ++r) {
        const uint16_t* a = w + r * cols;
        R s0 = V::zero(), s1 = V::zero(), s2 = V::zero(), s3 = V::zero();
        int64_t c = 0;
        for (; c < c4; c += 4 * W) {
            s0 = V::fmadd(V::load_f16(a + c), V::load(x + c), s0);
            s1 = V::fmadd(V::load_f16(a + c + W), V::load(x + c + W), s1);
            s2 = V::fmadd(V::load_f16(a + c + 2 * W), V::load(x + c + 2 * W), s2);
            s3 = V::fmadd(V::load_f16(a + c + 3 * W), V::load(x + c + 3 * W), s3);
        }
        for (; c < c1; c += W) s0 = V::fmadd(V::load_f16(a + c), V::load(x + c), s0);
        float sum = V::sum(V::add(V::add(s0, s1), V::add(s2, s3)));
        for (; c < cols; ++c) sum += fp16_to_fp32(a[c]) * x[c];
        y[r] = sum + (bias ? bias[r] : 0.0f);
    }
}

// How far ahead of the weight rows a batch of vectors asks for them: 12 KiB.
constexpr int64_t kAheadHalves = 6144;

// NB vectors of x against NR consecutive float16 weight rows, S sums each (alternate blocks of W
// columns): each block of weights is widened once and used for all vectors, each block of a vector
// for all rows, and the NR x NB x S independent sums keep the FMA pipes busy. A few sequences then
// cost little more than one.
template <int NB, int NR, int S>
void rows_block(const uint16_t* a, int64_t cols, const float* x, const float* bias, float* y, int64_t ldy) {
    R acc[NR][NB][S];
    for (int r = 0; r < NR; ++r)
        for (int k = 0; k < NB; ++k)
            for (int s = 0; s < S; ++s) acc[r][k][s] = V::zero();
    const int64_t step = S * W, c_step = cols / step * step, c1 = cols / W * W;
    int64_t c = 0;
    for (; c < c_step; c += step) {
        // The rows are one stream each; asking for it well ahead keeps memory busy while the sums are
        // computed (one row ahead measured slower: the arithmetic hides too little of the wait).
        if (c % 32 == 0)
            for (int r = 0; r < NR; ++r) prefetch(a + r * cols + c + kAheadHalves);
        for (int s = 0; s < S; ++s) {
            R wv[NR];
            for (int r = 0; r < NR; ++r) wv[r] = V::load_f16(a + r * cols + c + s * W);
            for (int k = 0; k < NB; ++k) {
                const R xv = V::load(x + k * cols + c + s * W);
                for (int r = 0; r < NR; ++r) acc[r][k][s] = V::fmadd(wv[r], xv, acc[r][k][s]);
            }
        }
    }
    for (; c < c1; c += W) {
        R wv[NR];
        for (int r = 0; r < NR; ++r) wv[r] = V::load_f16(a + r * cols + c);
        for (int k = 0; k < NB; ++k) {
            const R xv = V::load(x + k * cols + c);
            for (int r = 0; r < NR; ++r) acc[r][k][0] = V::fmadd(wv[r], xv, acc[r][k][0]);
        }
    }
    for (int r = 0; r < NR; ++r)
        for (int k = 0; k < NB; ++k) {
            R total = acc[r][k][0];
            for (int s = 1; s < S; ++s) total = V::add(total, acc[r][k][s]);
            float sum = V::sum(total);
            for (int64_t j = c1; j < cols; ++j) sum += fp16_to_fp32(a[r * cols + j]) * x[k * cols + j];
            y[k * ldy + r] = sum + (bias ? bias[r] : 0.0f);
        }
}

template <int NB>
void rows_times(const uint16_t* w, int64_t cols, int64_t r0, int64_t r1, const float* x, const float* bias, float* y,
                int64_t ldy) {
    constexpr int NR = V::weight_rows(NB);
    int64_t r = r0;
    if constexpr (NR > 1)
        for (; r + NR <= r1; r += NR)
            rows_block<NB, NR, 1>(w + r * cols, cols, x, bias ? bias + r : nullptr, y + r, ldy);
    for (; r < r1; ++r)
        rows_block<NB, 1, V::single_row_sums>(w + r * cols, cols, x, bias ? bias + r : nullptr, y + r, ldy);
}

void matmul_f16_rows(const uint16_t* w, int64_t cols, int64_t r0, int64_t r1, const float* x, int64_t n_x,
                     const float* bias, float* y, int64_t ldy) {
    // Rows in chunks that stay in L2 while every block of 8 vectors (in L1) passes over them, so
    // the weights come from memory once however many vectors there are.
    constexpr int64_t kChunk = 32;
    for (int64_t c0 = r0; c0 < r1; c0 += kChunk) {
        const int64_t c1 = lesser(r1, c0 + kChunk);
        for (int64_t i = 0; i < n_x; i += 8) {
            const float* xi = x + i * cols;
            float* yi = y + i * ldy;
            with_count<8>(lesser(8, n_x - i), [&]<int NB>() { rows_times<NB>(w, cols, c0, c1, xi, bias, yi, ldy); });
        }
    }
}

// ---- attention ----------------------------------------------------------------------------------

// scores[i][t] = sum_d q[i][d] * kt[d][t] for NB query rows: K vectors of columns a pass, each key
// value loaded once for all rows; the last columns as parts of vectors.
template <int NB>
void scores_block(const float* q, int64_t ldq, const float* kt, int64_t dh, int64_t T, float* sc) {
    constexpr int K = V::score_vectors;
    int64_t t = 0;
    for (; t + K * W <= T; t += K * W) {
        R a[NB][K];
        for (int i = 0; i < NB; ++i)
            for (int j = 0; j < K; ++j) a[i][j] = V::zero();
        for (int64_t d = 0; d < dh; ++d) {
            const float* k = kt + d * T + t;
            // Every key row is its own stream, more than the prefetchers follow: 512 bytes ahead.
            for (int j = 0; j < K * W; j += 16) prefetch(k + 128 + j);
            R kv[K];
            for (int j = 0; j < K; ++j) kv[j] = V::load(k + j * W);
            for (int i = 0; i < NB; ++i) {
                const R qv = V::set1(q[i * ldq + d]);
                for (int j = 0; j < K; ++j) a[i][j] = V::fmadd(qv, kv[j], a[i][j]);
            }
        }
        for (int i = 0; i < NB; ++i)
            for (int j = 0; j < K; ++j) V::store(sc + i * T + t + j * W, a[i][j]);
    }
    for (; t < T; t += W) {
        const int64_t m = lesser(W, T - t);
        R a[NB];
        for (int i = 0; i < NB; ++i) a[i] = V::zero();
        for (int64_t d = 0; d < dh; ++d) {
            const R k = V::load_part(kt + d * T + t, m);
            for (int i = 0; i < NB; ++i) a[i] = V::fmadd(V::set1(q[i * ldq + d]), k, a[i]);
        }
        for (int i = 0; i < NB; ++i) V::store_part(sc + i * T + t, a[i], m);
    }
}

// Up to 6 query rows a pass: with the sums of each, the key vectors fill the registers, and the
// keys are read once for a beam of 5.
constexpr int64_t kRowsAPass = 6;

void attention_scores_rows(const float* q, int64_t ldq, const float* kt, int64_t dh, int64_t T, int64_t n, float* sc) {
    for (int64_t i0 = 0; i0 < n; i0 += kRowsAPass)
        with_count<kRowsAPass>(lesser(kRowsAPass, n - i0),
                               [&]<int NB>() { scores_block<NB>(q + i0 * ldq, ldq, kt, dh, T, sc + i0 * T); });
}

// out[i][c] = sum_t sc[i][t] * v[c * T + t] for NB rows and NC value channels: each value row is
// loaded once for all rows, each score vector feeds NC independent sums, and the last columns go
// as parts of vectors.
template <int NB, int NC>
void value_channels(const float* sc, const float* v, int64_t T, float* out, int64_t ldo) {
    const int64_t t1 = T / W * W;
    R a[NB][NC];
    for (int i = 0; i < NB; ++i)
        for (int c = 0; c < NC; ++c) a[i][c] = V::zero();
    for (int64_t t = 0; t < t1; t += W) {
        R vv[NC];
        for (int c = 0; c < NC; ++c) vv[c] = V::load(v + c * T + t);
        for (int i = 0; i < NB; ++i) {
            const R s = V::load(sc + i * T + t);
            for (int c = 0; c < NC; ++c) a[i][c] = V::fmadd(s, vv[c], a[i][c]);
        }
    }
    if (t1 < T) {
        R vv[NC];
        for (int c = 0; c < NC; ++c) vv[c] = V::load_part(v + c * T + t1, T - t1);
        for (int i = 0; i < NB; ++i) {
            const R s = V::load_part(sc + i * T + t1, T - t1);
            for (int c = 0; c < NC; ++c) a[i][c] = V::fmadd(s, vv[c], a[i][c]);
        }
    }
    for (int i = 0; i < NB; ++i)
        for (int c = 0; c < NC; ++c) out[i * ldo + c] = V::sum(a[i][c]);
}

template <int NB>
void values_block(const float* sc, const float* vt, int64_t dh, int64_t T, float* out, int64_t ldo) {
    constexpr int NC = V::value_channels(NB);
    int64_t d = 0;
    for (; d + NC <= dh; d += NC) value_channels<NB, NC>(sc, vt + d * T, T, out + d, ldo);
    for (; d < dh; ++d) value_channels<NB, 1>(sc, vt + d * T, T, out + d, ldo);
}

void attention_values_rows(const float* sc, const float* vt, int64_t dh, int64_t T, int64_t n, float* out,
                           int64_t ldo) {
    for (int64_t i0 = 0; i0 < n; i0 += kRowsAPass)
        with_count<kRowsAPass>(lesser(kRowsAPass, n - i0),
                               [&]<int NB>() { values_block<NB>(sc + i0 * T, vt, dh, T, out + i0 * ldo, ldo); });
}

// ---- element-wise -------------------------------------------------------------------------------

float dot(const float* a, const float* b, int64_t n) {
    R s0 = V::zero(), s1 = V::zero();
    int64_t i = 0;
    for (; i + 2 * W <= n; i += 2 * W) {
        s0 = V::fmadd(V::load(a + i), V::load(b + i), s0);
        s1 = V::fmadd(V::load(a + i + W), V::load(b + i + W), s1);
    }
    for (; i + W <= n; i += W) s0 = V::fmadd(V::load(a + i), V::load(b + i), s0);
    float s = V::sum(V::add(s0, s1));
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

void axpy(float* y, const float* x, float a, int64_t n) {
    const R av = V::set1(a);
    int64_t i = 0;
    for (; i + W <= n; i += W) V::store(y + i, V::fmadd(av, V::load(x + i), V::load(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}

void add(float* y, const float* x, size_t n) {
    size_t i = 0;
    for (; i + W <= n; i += W) V::store(y + i, V::add(V::load(y + i), V::load(x + i)));
    for (; i < n; ++i) y[i] += x[i];
}

void f16_to_f32(const uint16_t* src, float* dst, size_t n) {
    size_t i = 0;
    for (; i + W <= n; i += W) V::store(dst + i, V::load_f16(src + i));
    for (; i < n; ++i) dst[i] = fp16_to_fp32(src[i]);
}

void softmax(float* x, int64_t n) {
    const float ninf = -__builtin_inff();
    const int64_t n1 = n / W * W;
    R mv = V::set1(ninf);
    for (int64_t i = 0; i < n1; i += W) mv = V::max(mv, V::load(x + i));
    if (n1 < n) mv = V::max(mv, V::load_part(x + n1, n - n1, ninf));
    mv = V::set1(V::max_of(mv));
    R sv = V::zero();
    for (int64_t i = 0; i < n1; i += W) {
        const R v = V::load(x + i);
        const R e = V::drop_neg_inf(v, V::exp(V::sub(v, mv)));
        V::store(x + i, e);
        sv = V::add(sv, e);
    }
    if (n1 < n) {
        const R v = V::load_part(x + n1, n - n1, ninf);
        const R e = V::drop_neg_inf(v, V::exp(V::sub(v, mv)));
        V::store_part(x + n1, e, n - n1);
        sv = V::add(sv, e);
    }
    const R inv = V::set1(1.0f / V::sum(sv));
    for (int64_t i = 0; i < n1; i += W) V::store(x + i, V::mul(V::load(x + i), inv));
    if (n1 < n) V::store_part(x + n1, V::mul(V::load_part(x + n1, n - n1), inv), n - n1);
}

double sum_exp(const float* x, int64_t n, float mx) {
    const float ninf = -__builtin_inff();
    const R mv = V::set1(mx);
    V::D s = V::dzero();
    int64_t i = 0;
    for (; i + W <= n; i += W) {
        const R v = V::load(x + i);
        s = V::dadd(s, V::drop_neg_inf(v, V::exp(V::sub(v, mv))));
    }
    if (i < n) {
        const R v = V::load_part(x + i, n - i, ninf);
        s = V::dadd(s, V::drop_neg_inf(v, V::exp(V::sub(v, mv))));
    }
    return V::dsum(s);
}

// x = gelu(x) = x/2 (1 + erf(x / sqrt 2)).
void gelu(float* x, size_t n) {
    const R half = V::set1(0.5f), one = V::set1(1.0f), rsqrt2 = V::set1(0.70710678118654752f);
    const auto one_vector = [&](R v) { return V::mul(V::mul(half, v), V::add(one, V::erf(V::mul(v, rsqrt2)))); };
    size_t i = 0;
    for (; i + W <= n; i += W) V::store(x + i, one_vector(V::load(x + i)));
    if (i < n) V::store_part(x + i, one_vector(V::load_part(x + i, static_cast<int64_t>(n - i))), n - i);
}

// Mean and variance summed in double, as torch's float32 LayerNorm is close to.
void layer_norm(const float* x, int64_t width, int64_t r0, int64_t r1, const float* gamma, const float* beta,
                float* y) {
    const int64_t w1 = width / W * W;
    for (int64_t r = r0; r < r1; ++r) {
        const float* xr = x + r * width;
        float* yr = y + r * width;
        V::D s = V::dzero();
        for (int64_t i = 0; i < w1; i += W) s = V::dadd(s, V::load(xr + i));
        double mean = V::dsum(s);
        for (int64_t i = w1; i < width; ++i) mean += xr[i];
        mean /= static_cast<double>(width);
        s = V::dzero();
        for (int64_t i = 0; i < w1; i += W) s = V::dadd_sq_dev(s, V::load(xr + i), mean);
        double var = V::dsum(s);
        for (int64_t i = w1; i < width; ++i) {
            const double d = xr[i] - mean;
            var += d * d;
        }
        var /= static_cast<double>(width);
        const float inv = static_cast<float>(1.0 / __builtin_sqrt(var + 1e-5));
        const float m = static_cast<float>(mean);
        const R mf = V::set1(m), invf = V::set1(inv);
        for (int64_t i = 0; i < w1; i += W) {
            const R normal = V::mul(V::sub(V::load(xr + i), mf), invf);
            V::store(yr + i, V::fmadd(normal, V::load(gamma + i), V::load(beta + i)));
        }
        for (int64_t i = w1; i < width; ++i) yr[i] = (xr[i] - m) * inv * gamma[i] + beta[i];
    }
}

// ---- attention over gathered rows ---------------------------------------------------------------

// The partial sums of q . k over 64 dimensions, q already in registers.
R key_sum64(const R* qv, const float* k) {
    R a = V::mul(qv[0], V::load(k)), b = V::mul(qv[1], V::load(k + W));
    for (int i = 2; i < 64 / W; i += 2) {
        a = V::fmadd(qv[i], V::load(k + W * i), a);
        b = V::fmadd(qv[i + 1], V::load(k + W * i + W), b);
    }
    return V::add(a, b);
}

// One query of 64 dimensions, as every model's heads have: the query and the output stay in
// registers, and four keys are reduced together, so a short cache costs no calls per key.
void attention_gather64(const float* q, const float* k, const float* v, const int32_t* rows, int64_t stride, int64_t n,
                        float* sc, float* out) {
    constexpr int Q = 64 / W;
    const auto row = [&](int64_t j) { return (rows ? rows[j] : j) * stride; };
    R qv[Q];
    for (int i = 0; i < Q; ++i) qv[i] = V::load(q + W * i);
    int64_t j = 0;
    for (; j + 4 <= n; j += 4)
        V::sum4(key_sum64(qv, k + row(j)), key_sum64(qv, k + row(j + 1)), key_sum64(qv, k + row(j + 2)),
                key_sum64(qv, k + row(j + 3)), sc + j);
    for (; j < n; ++j) sc[j] = V::sum(key_sum64(qv, k + row(j)));
    softmax(sc, n);
    R o[Q];
    for (int i = 0; i < Q; ++i) o[i] = V::zero();
    for (j = 0; j < n; ++j) {
        const float* vr = v + row(j);
        const R wj = V::set1(sc[j]);
        for (int i = 0; i < Q; ++i) o[i] = V::fmadd(wj, V::load(vr + W * i), o[i]);
    }
    for (int i = 0; i < Q; ++i) V::store(out + W * i, o[i]);
}

void attention_gather(const float* q, const float* k, const float* v, const int32_t* rows, int64_t stride, int64_t dh,
                      int64_t n, float* sc, float* out) {
    if (dh == 64) return attention_gather64(q, k, v, rows, stride, n, sc, out);
    const auto row = [&](int64_t j) { return (rows ? rows[j] : j) * stride; };
    for (int64_t j = 0; j < n; ++j) sc[j] = dot(q, k + row(j), dh);
    softmax(sc, n);
    for (int64_t d = 0; d < dh; ++d) out[d] = 0.0f;
    for (int64_t j = 0; j < n; ++j) axpy(out, v + row(j), sc[j], dh);
}

// ---- low-precision products on packed weights ---------------------------------------------------

using I = V::I;
// Vectors across a panel's 16 channels.
constexpr int kPanelVectors = 16 / W;
// How far ahead of a panel's stream its chunks are asked for: 1 KiB.
constexpr int64_t kPanelAhead = 1024;

template <Precision P>
using Sum = std::conditional_t<P == Precision::int8, I, R>;

template <Precision P>
Sum<P> packed_dot(Sum<P> acc, I x, I w) {
    if constexpr (P == Precision::int8)
        return V::dot_u8s8(acc, x, w);
    else
        return V::dot_bf16(acc, x, w);
}

// MR input rows against NP panels: each chunk of weights is loaded once for all the rows, each
// row's four input bytes are broadcast once for all the panels, and the sums stay in registers over
// the whole of cols, S of them a vector (alternate chunks) where few rows leave the products'
// latency exposed.
template <Precision P, int MR, int NP, int S>
void packed_block(const PackedView& w, const uint8_t* x, int64_t row_bytes, const float* x_scale, int64_t i0,
                  int64_t p0, const float* bias, float* y, int64_t ldy, int64_t cs, bool accumulate) {
    constexpr int L = NP * kPanelVectors;
    Sum<P> acc[MR][L][S];
    for (int i = 0; i < MR; ++i)
        for (int l = 0; l < L; ++l)
            for (int s = 0; s < S; ++s) {
                if constexpr (P == Precision::int8)
                    acc[i][l][s] = V::izero();
                else
                    acc[i][l][s] = V::zero();
            }
    const int64_t chunks = w.cols / packed_group(P);
    const uint8_t* panel = w.data + p0 * chunks * 64;
    const uint8_t* xr = x + i0 * row_bytes;
    const auto step = [&](int64_t j, int s) {
        I wv[L];
        for (int q = 0; q < NP; ++q) {
            const uint8_t* chunk = panel + (q * chunks + j) * 64;
            if constexpr (MR <= 2) prefetch(chunk + kPanelAhead);
            for (int l = 0; l < kPanelVectors; ++l) wv[q * kPanelVectors + l] = V::iload(chunk + l * W * 4);
        }
        for (int i = 0; i < MR; ++i) {
            const I xb = V::iset1(xr + i * row_bytes + j * 4);
            for (int l = 0; l < L; ++l) acc[i][l][s] = packed_dot<P>(acc[i][l][s], xb, wv[l]);
        }
    };
    int64_t j = 0;
    for (; j + S <= chunks; j += S)
        for (int s = 0; s < S; ++s) step(j + s, s);
    for (; j < chunks; ++j) step(j, 0);
    for (int i = 0; i < MR; ++i) {
        const R xs = V::set1(P == Precision::int8 ? x_scale[i0 + i] : 1.0f);
        for (int l = 0; l < L; ++l) {
            const int64_t c = (p0 + l / kPanelVectors) * 16 + (l % kPanelVectors) * W;
            if (c >= w.rows) continue;
            const int64_t m = lesser(W, w.rows - c);
            Sum<P> total = acc[i][l][0];
            for (int s = 1; s < S; ++s) total = total + acc[i][l][s];
            R v;
            if constexpr (P == Precision::int8) {
                // The inputs were stored offset by 128: take 128 times the channel's weights back.
                const I offset = V::iload(w.sums + c) * 128;
                v = V::mul(V::to_float(total - offset), V::mul(xs, V::load(w.scale + c)));
            } else {
                v = total;
            }
            if (bias) v = V::add(v, V::load_part(bias + c, m));
            float* out = y + (i0 + i) * ldy + c * cs;
            if (cs == 1) {
                if (accumulate) v = V::add(v, V::load_part(out, m));
                if (m == W)
                    V::store(out, v);
                else
                    V::store_part(out, v, m);
            } else {
                float lanes[W];
                V::store(lanes, v);
                for (int64_t k = 0; k < m; ++k) out[k * cs] = accumulate ? out[k * cs] + lanes[k] : lanes[k];
            }
        }
    }
}

// Below this many rows (a token, a beam's tokens) a pass reads one panel: a single stream of
// weights, which the prefetchers follow far better than several side by side.
constexpr int64_t kStreamRows = 8;

template <Precision P>
void packed_product_in(const PackedView& w, const uint8_t* x, const float* x_scale, int64_t i0, int64_t i1, int64_t p0,
                       int64_t p1, const float* bias, float* y, int64_t ldy, int64_t cs, bool accumulate) {
    constexpr int MR = V::packed_rows, NP = V::packed_panels;
    const int64_t row_bytes = packed_row_bytes(P, w.cols);
    if (i1 - i0 < kStreamRows) {
        for (int64_t p = p0; p < p1; ++p)
            for (int64_t i = i0; i < i1; i += MR)
                with_count<MR>(lesser(MR, i1 - i), [&]<int M>() {
                    packed_block<P, M, 1, (M >= 4 ? 1 : 4 / M)>(w, x, row_bytes, x_scale, i, p, bias, y, ldy, cs,
                                                                accumulate);
                });
        return;
    }
    // A group of panels stays in cache while every block of rows passes over it.
    for (int64_t p = p0; p < p1; p += NP) {
        const int64_t np = lesser(NP, p1 - p);
        for (int64_t i = i0; i < i1; i += MR)
            with_count<MR>(lesser(MR, i1 - i), [&]<int M>() {
                with_count<NP>(np, [&]<int N>() {
                    packed_block<P, M, N, 1>(w, x, row_bytes, x_scale, i, p, bias, y, ldy, cs, accumulate);
                });
            });
    }
}

void packed_product(const PackedView& w, const uint8_t* x, const float* x_scale, int64_t i0, int64_t i1, int64_t p0,
                    int64_t p1, const float* bias, float* y, int64_t ldy, int64_t cs, bool accumulate) {
    if (w.precision == Precision::int8)
        packed_product_in<Precision::int8>(w, x, x_scale, i0, i1, p0, p1, bias, y, ldy, cs, accumulate);
    else
        packed_product_in<Precision::bfloat16>(w, x, x_scale, i0, i1, p0, p1, bias, y, ldy, cs, accumulate);
}

void pack_rows(Precision precision, const float* x, int64_t cols, int64_t r0, int64_t r1, uint8_t* out, float* scale) {
    const int64_t c1 = cols / W * W;
    for (int64_t r = r0; r < r1; ++r) {
        const float* xr = x + r * cols;
        if (precision == Precision::bfloat16) {
            // Rounded to nearest, ties to even.
            auto* o = reinterpret_cast<uint16_t*>(out + r * 2 * cols);
            for (int64_t c = 0; c < cols; ++c) {
                const uint32_t bits = __builtin_bit_cast(uint32_t, xr[c]);
                o[c] = static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
            }
            continue;
        }
        R mv = V::zero();
        for (int64_t c = 0; c < c1; c += W) mv = V::max(mv, V::abs(V::load(xr + c)));
        float mx = V::max_of(mv);
        for (int64_t c = c1; c < cols; ++c) mx = mx < __builtin_fabsf(xr[c]) ? __builtin_fabsf(xr[c]) : mx;
        const float inv = mx > 0.0f ? 127.0f / mx : 0.0f;
        scale[r] = mx / 127.0f;
        uint8_t* o = out + r * cols;
        const R iv = V::set1(inv);
        for (int64_t c = 0; c < c1; c += W) {
            const I q = V::to_int(V::round(V::mul(V::load(xr + c), iv)));
            int32_t lanes[W];
            __builtin_memcpy(lanes, &q, sizeof(lanes));
            for (int k = 0; k < W; ++k) o[c + k] = static_cast<uint8_t>(lanes[k] + 128);
        }
        for (int64_t c = c1; c < cols; ++c) {
            const I q = V::to_int(V::round(V::mul(V::load_part(xr + c, 1), iv)));
            int32_t lane;
            __builtin_memcpy(&lane, &q, sizeof(lane));
            o[c] = static_cast<uint8_t>(lane + 128);
        }
    }
}

}  // namespace
}  // namespace lumaro::whisper::kernels::LUMARO_KERNEL_PATH

namespace lumaro::whisper::kernels {

template <>
constinit const Table PathTable<Path::LUMARO_KERNEL_PATH>::table = {
    .name = LUMARO_KERNEL_STR(LUMARO_KERNEL_PATH),
    .needs = LUMARO_KERNEL_PATH::Vec::needs,
    .lanes = LUMARO_KERNEL_PATH::Vec::lanes,
    .matvec_f16 = &LUMARO_KERNEL_PATH::matvec_f16,
    .matmul_f16_rows = &LUMARO_KERNEL_PATH::matmul_f16_rows,
    .attention_scores_rows = &LUMARO_KERNEL_PATH::attention_scores_rows,
    .attention_values_rows = &LUMARO_KERNEL_PATH::attention_values_rows,
    .attention_gather = &LUMARO_KERNEL_PATH::attention_gather,
    .f16_to_f32 = &LUMARO_KERNEL_PATH::f16_to_f32,
    .layer_norm = &LUMARO_KERNEL_PATH::layer_norm,
    .gelu = &LUMARO_KERNEL_PATH::gelu,
    .softmax = &LUMARO_KERNEL_PATH::softmax,
    .sum_exp = &LUMARO_KERNEL_PATH::sum_exp,
    .add = &LUMARO_KERNEL_PATH::add,
    .dot = &LUMARO_KERNEL_PATH::dot,
    .axpy = &LUMARO_KERNEL_PATH::axpy,
    .pack_rows = &LUMARO_KERNEL_PATH::pack_rows,
    .packed_product = &LUMARO_KERNEL_PATH::packed_product,
};

}  // namespace lumaro::whisper::kernels
