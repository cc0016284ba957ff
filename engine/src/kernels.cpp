#include "kernels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fp16.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define LUMARO_X86 1
#define LUMARO_AVX2 __attribute__((target("avx2,fma,f16c")))
#define LUMARO_AVX512 __attribute__((target("avx512f,avx2,fma,f16c")))
#endif

namespace lumaro::whisper::kernels {

namespace {

// -1 until the first kernel call decides.
std::atomic<int> g_path{-1};

Path current_path() {
    const int p = g_path.load(std::memory_order_relaxed);
    if (p >= 0) return static_cast<Path>(p);
    return active_path();
}

bool use_avx2() { return current_path() >= Path::avx2; }
bool use_avx512() { return current_path() == Path::avx512; }

// ---- portable versions -------------------------------------------------------------------------

void matvec_f16_portable(const uint16_t* w, int64_t cols, int64_t r0, int64_t r1, const float* x, const float* bias,
                         float* y) {
    for (int64_t r = r0; r < r1; ++r) {
        const uint16_t* row = w + r * cols;
        float acc = 0.0f;
        for (int64_t c = 0; c < cols; ++c) acc += fp16_to_fp32(row[c]) * x[c];
        y[r] = acc + (bias ? bias[r] : 0.0f);
    }
}

#ifdef LUMARO_X86

LUMARO_AVX2 inline float hsum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}

LUMARO_AVX2 inline __m256 load_f16(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

LUMARO_AVX2 void matvec_f16_avx2(const uint16_t* w, int64_t cols, int64_t r0, int64_t r1, const float* x,
                                 const float* bias, float* y) {
    // One row at a time: the rows are contiguous, so this reads the matrix as a single sequential
    // stream. Interleaving several rows measured at less than half the bandwidth (the prefetchers
    // follow one stream far better than four).
    const int64_t c32 = cols & ~int64_t{31}, c8 = cols & ~int64_t{7};
    for (int64_t r = r0; r < r1; ++r) {
        const uint16_t* a = w + r * cols;
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
        int64_t c = 0;
        for (; c < c32; c += 32) {
            s0 = _mm256_fmadd_ps(load_f16(a + c), _mm256_loadu_ps(x + c), s0);
            s1 = _mm256_fmadd_ps(load_f16(a + c + 8), _mm256_loadu_ps(x + c + 8), s1);
            s2 = _mm256_fmadd_ps(load_f16(a + c + 16), _mm256_loadu_ps(x + c + 16), s2);
            s3 = _mm256_fmadd_ps(load_f16(a + c + 24), _mm256_loadu_ps(x + c + 24), s3);
        }
        for (; c < c8; c += 8) s0 = _mm256_fmadd_ps(load_f16(a + c), _mm256_loadu_ps(x + c), s0);
        float sum = hsum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
        for (; c < cols; ++c) sum += fp16_to_fp32(a[c]) * x[c];
        y[r] = sum + (bias ? bias[r] : 0.0f);
    }
}

// How far ahead of the weight rows a batch of vectors asks for them: 12 KiB.
constexpr int64_t kAheadHalves = 6144;

// NB vectors of x against NR consecutive float16 weight rows: each 8 weights are widened once and
// used for all vectors, each 8 values of a vector for all rows, and the NR x NB independent sums
// keep both FMA pipes busy. A few sequences then cost little more than one.
template <int NB, int NR>
LUMARO_AVX2 void rows_times_block(const uint16_t* a, int64_t cols, const float* x, const float* bias, float* y,
                                  int64_t ldy) {
    __m256 acc[NR][NB];
    for (int r = 0; r < NR; ++r)
        for (int k = 0; k < NB; ++k) acc[r][k] = _mm256_setzero_ps();
    const int64_t c8 = cols & ~int64_t{7};
    for (int64_t c = 0; c < c8; c += 8) {
        __m256 wv[NR];
        // The rows are one stream; asking for it well ahead keeps memory busy while the sums are
        // computed (one row ahead measured slower: the arithmetic hides too little of the wait).
        if ((c & 31) == 0) _mm_prefetch(reinterpret_cast<const char*>(a + c + kAheadHalves), _MM_HINT_T0);
        for (int r = 0; r < NR; ++r) wv[r] = load_f16(a + r * cols + c);
        for (int k = 0; k < NB; ++k) {
            const __m256 xv = _mm256_loadu_ps(x + k * cols + c);
            for (int r = 0; r < NR; ++r) acc[r][k] = _mm256_fmadd_ps(wv[r], xv, acc[r][k]);
        }
    }
    for (int r = 0; r < NR; ++r) {
        for (int k = 0; k < NB; ++k) {
            float sum = hsum(acc[r][k]);
            for (int64_t c = c8; c < cols; ++c) sum += fp16_to_fp32(a[r * cols + c]) * x[k * cols + c];
            y[k * ldy + r] = sum + (bias ? bias[r] : 0.0f);
        }
    }
}

template <int NB>
LUMARO_AVX2 void rows_times(const uint16_t* w, int64_t cols, int64_t r0, int64_t r1, const float* x, const float* bias,
                            float* y, int64_t ldy) {
    // A row at a time: pairing rows measured slower (two streams, and the compiler reloads x anyway).
    for (int64_t r = r0; r < r1; ++r)
        rows_times_block<NB, 1>(w + r * cols, cols, x, bias ? bias + r : nullptr, y + r, ldy);
}

// 16 float16 weights as float32.
LUMARO_AVX512 inline __m512 widen16(const uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The same with 16 lanes: on cores with full-width AVX-512 units this halves the instructions of
// what is, for a beam of sequences, compute-bound work.
template <int NB>
LUMARO_AVX512 void rows_times_block512(const uint16_t* a, int64_t cols, const float* x, const float* bias, float* y,
                                       int64_t ldy) {
    // Two sums a vector (even and odd blocks of 16) hide the FMA latency.
    __m512 acc0[NB], acc1[NB];
    for (int k = 0; k < NB; ++k) acc0[k] = acc1[k] = _mm512_setzero_ps();
    const int64_t c32 = cols & ~int64_t{31}, c16 = cols & ~int64_t{15};
    int64_t c = 0;
    for (; c < c32; c += 32) {
        _mm_prefetch(reinterpret_cast<const char*>(a + c + kAheadHalves), _MM_HINT_T0);
        const __m512 w0 = widen16(a + c);
        const __m512 w1 = widen16(a + c + 16);
        for (int k = 0; k < NB; ++k) {
            acc0[k] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x + k * cols + c), acc0[k]);
            acc1[k] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x + k * cols + c + 16), acc1[k]);
        }
    }
    for (; c < c16; c += 16) {
        const __m512 w0 = widen16(a + c);
        for (int k = 0; k < NB; ++k) acc0[k] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x + k * cols + c), acc0[k]);
    }
    const float b = bias ? *bias : 0.0f;
    for (int k = 0; k < NB; ++k) {
        float sum = _mm512_reduce_add_ps(_mm512_add_ps(acc0[k], acc1[k]));
        for (int64_t j = c16; j < cols; ++j) sum += fp16_to_fp32(a[j]) * x[k * cols + j];
        y[k * ldy] = sum + b;
    }
}

// One row at a time as on AVX2, 16 weights a conversion: widening float16, one conversion a cycle,
// is what a core does slowest here, and on AVX2 it held a core to about 40 GB/s even from cache.
LUMARO_AVX512 void matvec_f16_avx512(const uint16_t* w, int64_t cols, int64_t r0, int64_t r1, const float* x,
                                     const float* bias, float* y) {
    const int64_t c64 = cols & ~int64_t{63}, c16 = cols & ~int64_t{15};
    for (int64_t r = r0; r < r1; ++r) {
        const uint16_t* a = w + r * cols;
        __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
        int64_t c = 0;
        for (; c < c64; c += 64) {
            s0 = _mm512_fmadd_ps(widen16(a + c), _mm512_loadu_ps(x + c), s0);
            s1 = _mm512_fmadd_ps(widen16(a + c + 16), _mm512_loadu_ps(x + c + 16), s1);
            s2 = _mm512_fmadd_ps(widen16(a + c + 32), _mm512_loadu_ps(x + c + 32), s2);
            s3 = _mm512_fmadd_ps(widen16(a + c + 48), _mm512_loadu_ps(x + c + 48), s3);
        }
        for (; c < c16; c += 16) s0 = _mm512_fmadd_ps(widen16(a + c), _mm512_loadu_ps(x + c), s0);
        float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
        for (; c < cols; ++c) sum += fp16_to_fp32(a[c]) * x[c];
        y[r] = sum + (bias ? bias[r] : 0.0f);
    }
}

// Four consecutive weight rows against NB vectors: each vector loaded feeds four FMAs, where one
// row a pass needs a load for every FMA and the loads, not the FMAs, set the pace.
template <int NB>
LUMARO_AVX512 void four_rows_times_block512(const uint16_t* a, int64_t cols, const float* x, const float* bias,
                                            float* y, int64_t ldy) {
    __m512 acc[4][NB];
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < NB; ++k) acc[r][k] = _mm512_setzero_ps();
    const int64_t c16 = cols & ~int64_t{15};
    for (int64_t c = 0; c < c16; c += 16) {
        __m512 wv[4];
        for (int r = 0; r < 4; ++r) {
            if ((c & 31) == 0)
                _mm_prefetch(reinterpret_cast<const char*>(a + r * cols + c + kAheadHalves), _MM_HINT_T0);
            wv[r] = widen16(a + r * cols + c);
        }
        for (int k = 0; k < NB; ++k) {
            const __m512 xv = _mm512_loadu_ps(x + k * cols + c);
            for (int r = 0; r < 4; ++r) acc[r][k] = _mm512_fmadd_ps(wv[r], xv, acc[r][k]);
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < NB; ++k) {
            float sum = _mm512_reduce_add_ps(acc[r][k]);
            for (int64_t j = c16; j < cols; ++j) sum += fp16_to_fp32(a[r * cols + j]) * x[k * cols + j];
            y[k * ldy + r] = sum + (bias ? bias[r] : 0.0f);
        }
}

template <int NB>
LUMARO_AVX512 void rows_times512(const uint16_t* w, int64_t cols, int64_t r0, int64_t r1, const float* x,
                                 const float* bias, float* y, int64_t ldy) {
    int64_t r = r0;
    // Four rows a pass while their sums fit the 32 registers; one vector is bound by memory anyway.
    if constexpr (NB >= 2 && NB <= 6)
        for (; r + 4 <= r1; r += 4)
            four_rows_times_block512<NB>(w + r * cols, cols, x, bias ? bias + r : nullptr, y + r, ldy);
    for (; r < r1; ++r) rows_times_block512<NB>(w + r * cols, cols, x, bias ? bias + r : nullptr, y + r, ldy);
}

LUMARO_AVX512 void matmul_f16_rows_avx512(const uint16_t* w, int64_t cols, int64_t r0, int64_t r1, const float* x,
                                          int64_t n_x, const float* bias, float* y, int64_t ldy) {
    constexpr int64_t kChunk = 32;
    for (int64_t c0 = r0; c0 < r1; c0 += kChunk) {
        const int64_t c1 = std::min(r1, c0 + kChunk);
        for (int64_t i = 0; i < n_x; i += 8) {
            const float* xi = x + i * cols;
            float* yi = y + i * ldy;
            switch (std::min<int64_t>(8, n_x - i)) {
                case 1: rows_times512<1>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 2: rows_times512<2>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 3: rows_times512<3>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 4: rows_times512<4>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 5: rows_times512<5>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 6: rows_times512<6>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 7: rows_times512<7>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                default: rows_times512<8>(w, cols, c0, c1, xi, bias, yi, ldy); break;
            }
        }
    }
}

LUMARO_AVX2 void matmul_f16_rows_avx2(const uint16_t* w, int64_t cols, int64_t r0, int64_t r1, const float* x,
                                      int64_t n_x, const float* bias, float* y, int64_t ldy) {
    // Rows in chunks that stay in L2 while every block of 8 vectors (in L1) passes over them, so
    // the weights come from memory once however many vectors there are.
    constexpr int64_t kChunk = 32;
    for (int64_t c0 = r0; c0 < r1; c0 += kChunk) {
        const int64_t c1 = std::min(r1, c0 + kChunk);
        for (int64_t i = 0; i < n_x; i += 8) {
            const float* xi = x + i * cols;
            float* yi = y + i * ldy;
            switch (std::min<int64_t>(8, n_x - i)) {
                case 1: rows_times<1>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 2: rows_times<2>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 3: rows_times<3>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 4: rows_times<4>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 5: rows_times<5>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 6: rows_times<6>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                case 7: rows_times<7>(w, cols, c0, c1, xi, bias, yi, ldy); break;
                default: rows_times<8>(w, cols, c0, c1, xi, bias, yi, ldy); break;
            }
        }
    }
}

// scores[i][t] = sum_d q[i][d] * kt[d][t] for NB query rows: 16 columns at a time, each key value
// loaded once for all rows.
template <int NB>
LUMARO_AVX2 void scores_rows_avx2(const float* q, int64_t ldq, const float* kt, int64_t dh, int64_t T, float* sc) {
    int64_t t = 0;
    for (; t + 16 <= T; t += 16) {
        __m256 a0[NB], a1[NB];
        for (int i = 0; i < NB; ++i) a0[i] = a1[i] = _mm256_setzero_ps();
        for (int64_t d = 0; d < dh; ++d) {
            _mm_prefetch(reinterpret_cast<const char*>(kt + d * T + t + 128), _MM_HINT_T0);
            const __m256 k0 = _mm256_loadu_ps(kt + d * T + t), k1 = _mm256_loadu_ps(kt + d * T + t + 8);
            for (int i = 0; i < NB; ++i) {
                const __m256 qv = _mm256_broadcast_ss(q + i * ldq + d);
                a0[i] = _mm256_fmadd_ps(qv, k0, a0[i]);
                a1[i] = _mm256_fmadd_ps(qv, k1, a1[i]);
            }
        }
        for (int i = 0; i < NB; ++i) {
            _mm256_storeu_ps(sc + i * T + t, a0[i]);
            _mm256_storeu_ps(sc + i * T + t + 8, a1[i]);
        }
    }
    for (; t < T; ++t)
        for (int i = 0; i < NB; ++i) {
            float acc = 0.0f;
            for (int64_t d = 0; d < dh; ++d) acc += q[i * ldq + d] * kt[d * T + t];
            sc[i * T + t] = acc;
        }
}

// out[i][c] = sum_t sc[i][t] * v[c * T + t] for NB rows and NC value channels: each value row is
// loaded once for all rows, and each score vector feeds NC independent sums.
template <int NB, int NC>
LUMARO_AVX2 void value_channels_avx2(const float* sc, const float* v, int64_t T, float* out, int64_t ldo) {
    const int64_t t8 = T & ~int64_t{7};
    __m256 a[NB][NC];
    for (int i = 0; i < NB; ++i)
        for (int c = 0; c < NC; ++c) a[i][c] = _mm256_setzero_ps();
    for (int64_t t = 0; t < t8; t += 8) {
        __m256 vv[NC];
        for (int c = 0; c < NC; ++c) vv[c] = _mm256_loadu_ps(v + c * T + t);
        for (int i = 0; i < NB; ++i) {
            const __m256 s = _mm256_loadu_ps(sc + i * T + t);
            for (int c = 0; c < NC; ++c) a[i][c] = _mm256_fmadd_ps(s, vv[c], a[i][c]);
        }
    }
    for (int i = 0; i < NB; ++i)
        for (int c = 0; c < NC; ++c) {
            float sum = hsum(a[i][c]);
            for (int64_t t = t8; t < T; ++t) sum += sc[i * T + t] * v[c * T + t];
            out[i * ldo + c] = sum;
        }
}

// Four value channels a pass for up to two rows, two beyond (the sums and the value vectors must
// fit the 16 registers): more rows side by side stream the values faster.
template <int NB>
LUMARO_AVX2 void values_rows_avx2(const float* sc, const float* vt, int64_t dh, int64_t T, float* out, int64_t ldo) {
    constexpr int NC = NB <= 2 ? 4 : 2;
    int64_t d = 0;
    for (; d + NC <= dh; d += NC) value_channels_avx2<NB, NC>(sc, vt + d * T, T, out + d, ldo);
    for (; d < dh; ++d) value_channels_avx2<NB, 1>(sc, vt + d * T, T, out + d, ldo);
}

// scores for NB query rows, 64 key columns a pass (4 x NB sums in registers); the tail of fewer
// than 16 columns goes through masks.
template <int NB>
LUMARO_AVX512 void scores_rows_avx512(const float* q, int64_t ldq, const float* kt, int64_t dh, int64_t T, float* sc) {
    int64_t t = 0;
    for (; t + 64 <= T; t += 64) {
        __m512 a[NB][4];
        for (int i = 0; i < NB; ++i)
            for (int j = 0; j < 4; ++j) a[i][j] = _mm512_setzero_ps();
        for (int64_t d = 0; d < dh; ++d) {
            const float* k = kt + d * T + t;
            // Every key row is its own stream, more than the prefetchers follow: two passes ahead.
            for (int j = 0; j < 4; ++j) _mm_prefetch(reinterpret_cast<const char*>(k + 128 + 16 * j), _MM_HINT_T0);
            const __m512 k0 = _mm512_loadu_ps(k), k1 = _mm512_loadu_ps(k + 16), k2 = _mm512_loadu_ps(k + 32),
                         k3 = _mm512_loadu_ps(k + 48);
            for (int i = 0; i < NB; ++i) {
                const __m512 qv = _mm512_set1_ps(q[i * ldq + d]);
                a[i][0] = _mm512_fmadd_ps(qv, k0, a[i][0]);
                a[i][1] = _mm512_fmadd_ps(qv, k1, a[i][1]);
                a[i][2] = _mm512_fmadd_ps(qv, k2, a[i][2]);
                a[i][3] = _mm512_fmadd_ps(qv, k3, a[i][3]);
            }
        }
        for (int i = 0; i < NB; ++i)
            for (int j = 0; j < 4; ++j) _mm512_storeu_ps(sc + i * T + t + 16 * j, a[i][j]);
    }
    for (; t < T; t += 16) {
        const __mmask16 m = T - t >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (T - t)) - 1);
        __m512 a[NB];
        for (int i = 0; i < NB; ++i) a[i] = _mm512_setzero_ps();
        for (int64_t d = 0; d < dh; ++d) {
            const __m512 k = _mm512_maskz_loadu_ps(m, kt + d * T + t);
            for (int i = 0; i < NB; ++i) a[i] = _mm512_fmadd_ps(_mm512_set1_ps(q[i * ldq + d]), k, a[i]);
        }
        for (int i = 0; i < NB; ++i) _mm512_mask_storeu_ps(sc + i * T + t, m, a[i]);
    }
}

// Weighted values for NB rows, NC value channels a pass: each score vector loaded feeds NC FMAs,
// and the masked tail keeps the whole row in vectors.
template <int NB, int NC>
LUMARO_AVX512 void value_channels_avx512(const float* sc, const float* v, int64_t T, float* out, int64_t ldo) {
    const int64_t t16 = T & ~int64_t{15};
    const auto tail = static_cast<__mmask16>((1u << (T - t16)) - 1);
    __m512 a[NB][NC];
    for (int i = 0; i < NB; ++i)
        for (int c = 0; c < NC; ++c) a[i][c] = _mm512_setzero_ps();
    for (int64_t t = 0; t < t16; t += 16) {
        __m512 vv[NC];
        for (int c = 0; c < NC; ++c) vv[c] = _mm512_loadu_ps(v + c * T + t);
        for (int i = 0; i < NB; ++i) {
            const __m512 s = _mm512_loadu_ps(sc + i * T + t);
            for (int c = 0; c < NC; ++c) a[i][c] = _mm512_fmadd_ps(s, vv[c], a[i][c]);
        }
    }
    if (tail) {
        __m512 vv[NC];
        for (int c = 0; c < NC; ++c) vv[c] = _mm512_maskz_loadu_ps(tail, v + c * T + t16);
        for (int i = 0; i < NB; ++i) {
            const __m512 s = _mm512_maskz_loadu_ps(tail, sc + i * T + t16);
            for (int c = 0; c < NC; ++c) a[i][c] = _mm512_fmadd_ps(s, vv[c], a[i][c]);
        }
    }
    for (int i = 0; i < NB; ++i)
        for (int c = 0; c < NC; ++c) out[i * ldo + c] = _mm512_reduce_add_ps(a[i][c]);
}

// Four value channels a pass (4 x NB sums, four value vectors and a score vector fit the 32
// registers): reading four rows side by side streamed the values 30-40 % faster here than two.
template <int NB>
LUMARO_AVX512 void values_rows_avx512(const float* sc, const float* vt, int64_t dh, int64_t T, float* out,
                                      int64_t ldo) {
    int64_t d = 0;
    for (; d + 4 <= dh; d += 4) value_channels_avx512<NB, 4>(sc, vt + d * T, T, out + d, ldo);
    for (; d < dh; ++d) value_channels_avx512<NB, 1>(sc, vt + d * T, T, out + d, ldo);
}

LUMARO_AVX2 float dot_avx2(const float* a, const float* b, int64_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    float s = hsum(_mm256_add_ps(s0, s1));
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

LUMARO_AVX2 void axpy_avx2(float* y, const float* x, float a, int64_t n) {
    const __m256 av = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}

// exp for |x| <= 88: range reduction by ln 2 and a degree-6 polynomial (about 1 ulp), the
// classic single-precision scheme.
LUMARO_AVX2 inline __m256 exp_avx2(__m256 x) {
    const __m256 hi = _mm256_set1_ps(88.3762626647949f), lo = _mm256_set1_ps(-87.3365478515625f);
    x = _mm256_max_ps(_mm256_min_ps(x, hi), lo);
    const __m256 fx = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// erf(x) = 1 - poly(t) exp(-x^2), t = 1/(1 + p|x|): Abramowitz-Stegun 7.1.26, |error| <= 1.5e-7.
LUMARO_AVX2 inline __m256 erf_avx2(__m256 x) {
    const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.0f));
    const __m256 ax = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    const __m256 t =
        _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), ax, _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 e = exp_avx2(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(ax, ax)));
    const __m256 r = _mm256_fnmadd_ps(p, e, _mm256_set1_ps(1.0f));
    return _mm256_or_ps(r, sign);
}

LUMARO_AVX2 void gelu_avx2(float* x, size_t n) {
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), rsqrt2 = _mm256_set1_ps(0.70710678118654752f);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = erf_avx2(_mm256_mul_ps(v, rsqrt2));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, e)));
    }
    for (; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

LUMARO_AVX2 void softmax_avx2(float* x, int64_t n) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
    const __m256 mv = _mm256_set1_ps(mx);
    __m256 sv = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // -inf (masked) entries must give exactly 0, which the clamped polynomial does not.
        const __m256 keep = _mm256_cmp_ps(v, _mm256_set1_ps(-std::numeric_limits<float>::infinity()), _CMP_NEQ_OQ);
        const __m256 e = _mm256_and_ps(exp_avx2(_mm256_sub_ps(v, mv)), keep);
        _mm256_storeu_ps(x + i, e);
        sv = _mm256_add_ps(sv, e);
    }
    float s = hsum(sv);
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - mx);
        s += x[i];
    }
    const __m256 inv = _mm256_set1_ps(1.0f / s);
    i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
    for (; i < n; ++i) x[i] /= s;
}

// The 8 partial sums of q . k over 64 dimensions, q already in registers.
LUMARO_AVX2 inline __m256 key_sum64(const __m256* qv, const float* k) {
    __m256 a = _mm256_mul_ps(qv[0], _mm256_loadu_ps(k)), b = _mm256_mul_ps(qv[1], _mm256_loadu_ps(k + 8));
    for (int i = 2; i < 8; i += 2) {
        a = _mm256_fmadd_ps(qv[i], _mm256_loadu_ps(k + 8 * i), a);
        b = _mm256_fmadd_ps(qv[i + 1], _mm256_loadu_ps(k + 8 * i + 8), b);
    }
    return _mm256_add_ps(a, b);
}

// One query of 64 dimensions over keys and values gathered by row: the query and the output stay
// in registers, and four keys are reduced together, so a short cache costs no calls per key.
LUMARO_AVX2 void attention_gather64_avx2(const float* q, const float* k, const float* v, const int32_t* rows,
                                         int64_t stride, int64_t n, float* sc, float* out) {
    __m256 qv[8];
    for (int i = 0; i < 8; ++i) qv[i] = _mm256_loadu_ps(q + 8 * i);
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const int64_t r0 = rows ? rows[j] : j, r1 = rows ? rows[j + 1] : j + 1;
        const int64_t r2 = rows ? rows[j + 2] : j + 2, r3 = rows ? rows[j + 3] : j + 3;
        const __m256 s0 = key_sum64(qv, k + r0 * stride), s1 = key_sum64(qv, k + r1 * stride);
        const __m256 s2 = key_sum64(qv, k + r2 * stride), s3 = key_sum64(qv, k + r3 * stride);
        const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(s0, s1), _mm256_hadd_ps(s2, s3));
        _mm_storeu_ps(sc + j, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }
    for (; j < n; ++j) sc[j] = hsum(key_sum64(qv, k + (rows ? rows[j] : j) * stride));
    softmax_avx2(sc, n);
    __m256 o[8];
    for (int i = 0; i < 8; ++i) o[i] = _mm256_setzero_ps();
    for (j = 0; j < n; ++j) {
        const float* vr = v + (rows ? rows[j] : j) * stride;
        const __m256 w = _mm256_broadcast_ss(sc + j);
        for (int i = 0; i < 8; ++i) o[i] = _mm256_fmadd_ps(w, _mm256_loadu_ps(vr + 8 * i), o[i]);
    }
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(out + 8 * i, o[i]);
}

// The same polynomial as exp_avx2, 16 lanes.
LUMARO_AVX512 inline __m512 exp_avx512(__m512 x) {
    const __m512 hi = _mm512_set1_ps(88.3762626647949f), lo = _mm512_set1_ps(-87.3365478515625f);
    x = _mm512_max_ps(_mm512_min_ps(x, hi), lo);
    const __m512 fx = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(0.693359375f), x);
    x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(-2.12194440e-4f), x);
    __m512 y = _mm512_set1_ps(1.9875691500e-4f);
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.3981999507e-3f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(8.3334519073e-3f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(4.1665795894e-2f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.6666665459e-1f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(5.0000001201e-1f));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(x, x), _mm512_add_ps(x, _mm512_set1_ps(1.0f)));
    const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(fx), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(y, _mm512_castsi512_ps(e));
}

// Abramowitz-Stegun 7.1.26 as erf_avx2, 16 lanes.
LUMARO_AVX512 inline __m512 erf_avx512(__m512 x) {
    const __m512 ax = _mm512_abs_ps(x);
    const __m512 t =
        _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(_mm512_set1_ps(0.3275911f), ax, _mm512_set1_ps(1.0f)));
    __m512 p = _mm512_set1_ps(1.061405429f);
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
    p = _mm512_mul_ps(p, t);
    const __m512 e = exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_mul_ps(ax, ax)));
    const __m512 r = _mm512_fnmadd_ps(p, e, _mm512_set1_ps(1.0f));
    // The sign of x on |erf|.
    return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(r),
                                               _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN))));
}

LUMARO_AVX512 void gelu_avx512(float* x, size_t n) {
    const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f), rsqrt2 = _mm512_set1_ps(0.70710678118654752f);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512 e = erf_avx512(_mm512_mul_ps(v, rsqrt2));
        _mm512_storeu_ps(x + i, _mm512_mul_ps(_mm512_mul_ps(half, v), _mm512_add_ps(one, e)));
    }
    for (; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

// Mean and variance summed in double as the plain loop does, 16 values a step.
LUMARO_AVX512 void layer_norm_avx512(const float* x, int64_t width, int64_t r0, int64_t r1, const float* gamma,
                                     const float* beta, float* y) {
    const int64_t w16 = width & ~int64_t{15};
    for (int64_t r = r0; r < r1; ++r) {
        const float* xr = x + r * width;
        float* yr = y + r * width;
        __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
        for (int64_t i = 0; i < w16; i += 16) {
            const __m512 v = _mm512_loadu_ps(xr + i);
            s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
            s1 = _mm512_add_pd(s1, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
        }
        double mean = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
        for (int64_t i = w16; i < width; ++i) mean += xr[i];
        mean /= static_cast<double>(width);
        const __m512d mv = _mm512_set1_pd(mean);
        s0 = s1 = _mm512_setzero_pd();
        for (int64_t i = 0; i < w16; i += 16) {
            const __m512 v = _mm512_loadu_ps(xr + i);
            const __m512d d0 = _mm512_sub_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(v)), mv);
            const __m512d d1 =
                _mm512_sub_pd(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))), mv);
            s0 = _mm512_fmadd_pd(d0, d0, s0);
            s1 = _mm512_fmadd_pd(d1, d1, s1);
        }
        double var = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
        for (int64_t i = w16; i < width; ++i) {
            const double d = xr[i] - mean;
            var += d * d;
        }
        var /= static_cast<double>(width);
        const float inv = static_cast<float>(1.0 / std::sqrt(var + 1e-5));
        const float m = static_cast<float>(mean);
        const __m512 mf = _mm512_set1_ps(m), invf = _mm512_set1_ps(inv);
        for (int64_t i = 0; i < w16; i += 16) {
            const __m512 n = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(xr + i), mf), invf);
            _mm512_storeu_ps(yr + i, _mm512_fmadd_ps(n, _mm512_loadu_ps(gamma + i), _mm512_loadu_ps(beta + i)));
        }
        for (int64_t i = w16; i < width; ++i) yr[i] = (xr[i] - m) * inv * gamma[i] + beta[i];
    }
}

LUMARO_AVX512 void softmax_avx512(float* x, int64_t n) {
    const __m512 ninf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512 mv = ninf;
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (n - i)) - 1);
        mv = _mm512_max_ps(mv, _mm512_mask_loadu_ps(ninf, m, x + i));
    }
    mv = _mm512_set1_ps(_mm512_reduce_max_ps(mv));
    __m512 sv = _mm512_setzero_ps();
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 v = _mm512_mask_loadu_ps(ninf, m, x + i);
        // -inf (masked or past the end) must give exactly 0, which the clamped polynomial does not.
        const __mmask16 keep = _mm512_cmp_ps_mask(v, ninf, _CMP_NEQ_OQ);
        const __m512 e = _mm512_maskz_mov_ps(keep, exp_avx512(_mm512_sub_ps(v, mv)));
        _mm512_mask_storeu_ps(x + i, m, e);
        sv = _mm512_add_ps(sv, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sv));
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(x + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + i), inv));
    }
}

LUMARO_AVX2 double sum_exp_avx2(const float* x, int64_t n, float mx) {
    const __m256 mv = _mm256_set1_ps(mx), ninf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = _mm256_and_ps(exp_avx2(_mm256_sub_ps(v, mv)), _mm256_cmp_ps(v, ninf, _CMP_NEQ_OQ));
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(s0, s1));
    double s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; ++i) s += std::exp(static_cast<double>(x[i]) - mx);
    return s;
}

#endif  // LUMARO_X86

}  // namespace

Path choose_path(const CpuFlags& flags, const char* limit) {
    Path cap = Path::avx512;
    if (limit != nullptr && *limit != '\0') {
        const std::string name(limit);
        if (name == "plain")
            cap = Path::plain;
        else if (name == "avx2")
            cap = Path::avx2;
        else if (name != "avx512")
            throw std::invalid_argument("LUMARO_WHISPER_KERNELS is '" + name + "'; expected plain, avx2 or avx512");
    }
    Path best = Path::plain;
    if (flags.avx2_fma_f16c) best = flags.avx512f ? Path::avx512 : Path::avx2;
    return std::min(best, cap);
}

CpuFlags cpu_flags() {
    CpuFlags f;
#ifdef LUMARO_X86
    f.avx2_fma_f16c = cpu_has_f16c_avx2_fma();
    // __builtin_cpu_supports also checks that the OS saves the ZMM state.
    f.avx512f = f.avx2_fma_f16c && __builtin_cpu_supports("avx512f");
#endif
    return f;
}

Path active_path() {
    int p = g_path.load();
    if (p < 0) {
        static const Path chosen = choose_path(cpu_flags(), std::getenv("LUMARO_WHISPER_KERNELS"));
        p = static_cast<int>(chosen);
        int expected = -1;
        if (!g_path.compare_exchange_strong(expected, p)) p = expected;
    }
    return static_cast<Path>(p);
}

void set_path(Path path) {
    if (choose_path(cpu_flags(), nullptr) < path)
        throw std::invalid_argument(std::string("this CPU cannot run the ") + path_name(path) + " kernels");
    g_path.store(static_cast<int>(path));
}

const char* path_name(Path path) {
    switch (path) {
        case Path::plain: return "plain";
        case Path::avx2: return "avx2";
        case Path::avx512: return "avx512";
    }
    return "?";
}

float log_sum_exp(const float* x, int64_t n) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
    if (mx == -std::numeric_limits<float>::infinity()) return mx;
    double s = 0.0;
#ifdef LUMARO_X86
    if (use_avx2()) {
        s = sum_exp_avx2(x, n, mx);
        return static_cast<float>(mx + std::log(s));
    }
#endif
    for (int64_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(x[i]) - mx);
    return static_cast<float>(mx + std::log(s));
}

void matvec_f16(const uint16_t* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, const float* bias,
                float* y) {
#ifdef LUMARO_X86
    if (use_avx512()) return matvec_f16_avx512(w, cols, r_begin, r_end, x, bias, y);
    if (use_avx2()) return matvec_f16_avx2(w, cols, r_begin, r_end, x, bias, y);
#endif
    matvec_f16_portable(w, cols, r_begin, r_end, x, bias, y);
}

void matvec_f32(const float* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, const float* bias,
                float* y) {
    for (int64_t r = r_begin; r < r_end; ++r) y[r] = dot(w + r * cols, x, cols) + (bias ? bias[r] : 0.0f);
}

void matmul_f16_rows(const uint16_t* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, int64_t n_x,
                     const float* bias, float* y, int64_t ldy) {
#ifdef LUMARO_X86
    // A vector load that straddles two cache lines costs two loads, and every vector is loaded once
    // for each weight row: a misaligned x is copied to a cache-line-aligned buffer first.
    thread_local std::vector<float> aligned;
    if (cols % 16 == 0 && reinterpret_cast<uintptr_t>(x) % 64 != 0) {
        aligned.resize(static_cast<size_t>(n_x * cols + 16));
        float* base = aligned.data();
        base += (16 - (reinterpret_cast<uintptr_t>(base) / sizeof(float)) % 16) % 16;
        std::copy_n(x, n_x * cols, base);
        x = base;
    }
    if (use_avx512()) return matmul_f16_rows_avx512(w, cols, r_begin, r_end, x, n_x, bias, y, ldy);
    if (use_avx2()) return matmul_f16_rows_avx2(w, cols, r_begin, r_end, x, n_x, bias, y, ldy);
#endif
    std::vector<float> row(static_cast<size_t>(cols));
    for (int64_t r = r_begin; r < r_end; ++r) {
        f16_to_f32(w + r * cols, row.data(), static_cast<size_t>(cols));
        const float b = bias ? bias[r] : 0.0f;
        for (int64_t i = 0; i < n_x; ++i) y[i * ldy + r] = dot(row.data(), x + i * cols, cols) + b;
    }
}

void attention_scores_rows(const float* q, int64_t ldq, const float* kt, int64_t dh, int64_t T, int64_t n, float* sc) {
    // Up to 6 rows a pass (12 sums and the two key vectors fill the 16 registers): the keys are
    // read once for a beam of 5.
    for (int64_t i0 = 0; i0 < n; i0 += 6) {
        const int64_t nb = std::min<int64_t>(6, n - i0);
#ifdef LUMARO_X86
        if (use_avx512()) {
            const float* qi = q + i0 * ldq;
            float* si = sc + i0 * T;
            switch (nb) {
                case 1: scores_rows_avx512<1>(qi, ldq, kt, dh, T, si); break;
                case 2: scores_rows_avx512<2>(qi, ldq, kt, dh, T, si); break;
                case 3: scores_rows_avx512<3>(qi, ldq, kt, dh, T, si); break;
                case 4: scores_rows_avx512<4>(qi, ldq, kt, dh, T, si); break;
                case 5: scores_rows_avx512<5>(qi, ldq, kt, dh, T, si); break;
                default: scores_rows_avx512<6>(qi, ldq, kt, dh, T, si); break;
            }
            continue;
        }
        if (use_avx2()) {
            const float* qi = q + i0 * ldq;
            float* si = sc + i0 * T;
            switch (nb) {
                case 1: scores_rows_avx2<1>(qi, ldq, kt, dh, T, si); break;
                case 2: scores_rows_avx2<2>(qi, ldq, kt, dh, T, si); break;
                case 3: scores_rows_avx2<3>(qi, ldq, kt, dh, T, si); break;
                case 4: scores_rows_avx2<4>(qi, ldq, kt, dh, T, si); break;
                case 5: scores_rows_avx2<5>(qi, ldq, kt, dh, T, si); break;
                default: scores_rows_avx2<6>(qi, ldq, kt, dh, T, si); break;
            }
            continue;
        }
#endif
        for (int64_t i = i0; i < i0 + nb; ++i) {
            std::fill(sc + i * T, sc + (i + 1) * T, 0.0f);
            for (int64_t d = 0; d < dh; ++d) axpy(sc + i * T, kt + d * T, q[i * ldq + d], T);
        }
    }
}

void attention_values_rows(const float* sc, const float* vt, int64_t dh, int64_t T, int64_t n, float* out,
                           int64_t ldo) {
    // Up to 6 rows a pass: their two sums each and the two value vectors fill the registers.
    for (int64_t i0 = 0; i0 < n; i0 += 6) {
        const int64_t nb = std::min<int64_t>(6, n - i0);
        const float* si = sc + i0 * T;
        float* oi = out + i0 * ldo;
#ifdef LUMARO_X86
        if (use_avx512()) {
            switch (nb) {
                case 1: values_rows_avx512<1>(si, vt, dh, T, oi, ldo); break;
                case 2: values_rows_avx512<2>(si, vt, dh, T, oi, ldo); break;
                case 3: values_rows_avx512<3>(si, vt, dh, T, oi, ldo); break;
                case 4: values_rows_avx512<4>(si, vt, dh, T, oi, ldo); break;
                case 5: values_rows_avx512<5>(si, vt, dh, T, oi, ldo); break;
                default: values_rows_avx512<6>(si, vt, dh, T, oi, ldo); break;
            }
            continue;
        }
        if (use_avx2()) {
            switch (nb) {
                case 1: values_rows_avx2<1>(si, vt, dh, T, oi, ldo); break;
                case 2: values_rows_avx2<2>(si, vt, dh, T, oi, ldo); break;
                case 3: values_rows_avx2<3>(si, vt, dh, T, oi, ldo); break;
                case 4: values_rows_avx2<4>(si, vt, dh, T, oi, ldo); break;
                case 5: values_rows_avx2<5>(si, vt, dh, T, oi, ldo); break;
                default: values_rows_avx2<6>(si, vt, dh, T, oi, ldo); break;
            }
            continue;
        }
#endif
        for (int64_t i = 0; i < nb; ++i)
            for (int64_t d = 0; d < dh; ++d) oi[i * ldo + d] = dot(si + i * T, vt + d * T, T);
    }
}

void f16_to_f32(const uint16_t* src, float* dst, size_t n) { fp16_to_fp32_row(src, dst, n); }

void layer_norm(const float* x, int64_t width, int64_t r_begin, int64_t r_end, const float* gamma, const float* beta,
                float* y) {
#ifdef LUMARO_X86
    if (use_avx512()) return layer_norm_avx512(x, width, r_begin, r_end, gamma, beta, y);
#endif
    for (int64_t r = r_begin; r < r_end; ++r) {
        const float* xr = x + r * width;
        float* yr = y + r * width;
        double mean = 0.0;
        for (int64_t i = 0; i < width; ++i) mean += xr[i];
        mean /= static_cast<double>(width);
        double var = 0.0;
        for (int64_t i = 0; i < width; ++i) {
            const double d = xr[i] - mean;
            var += d * d;
        }
        var /= static_cast<double>(width);
        const float inv = static_cast<float>(1.0 / std::sqrt(var + 1e-5));
        const float m = static_cast<float>(mean);
        for (int64_t i = 0; i < width; ++i) yr[i] = (xr[i] - m) * inv * gamma[i] + beta[i];
    }
}

void gelu(float* x, size_t n) {
#ifdef LUMARO_X86
    if (use_avx512()) return gelu_avx512(x, n);
    if (use_avx2()) return gelu_avx2(x, n);
#endif
    for (size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

void softmax(float* x, int64_t n) {
#ifdef LUMARO_X86
    if (use_avx512()) return softmax_avx512(x, n);
    if (use_avx2()) return softmax_avx2(x, n);
#endif
    float mx = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - mx);
        s += x[i];
    }
    const float inv = static_cast<float>(1.0 / s);
    for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

void add(float* y, const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] += x[i];
}

float dot(const float* a, const float* b, int64_t n) {
#ifdef LUMARO_X86
    if (use_avx2()) return dot_avx2(a, b, n);
#endif
    float s = 0.0f;
    for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

void attention_gather(const float* q, const float* k, const float* v, const int32_t* rows, int64_t stride, int64_t dh,
                      int64_t n, float* sc, float* out) {
#ifdef LUMARO_X86
    if (use_avx2() && dh == 64) return attention_gather64_avx2(q, k, v, rows, stride, n, sc, out);
#endif
    const auto row = [&](int64_t j) { return (rows ? rows[j] : j) * stride; };
    for (int64_t j = 0; j < n; ++j) sc[j] = dot(q, k + row(j), dh);
    softmax(sc, n);
    std::fill(out, out + dh, 0.0f);
    for (int64_t j = 0; j < n; ++j) axpy(out, v + row(j), sc[j], dh);
}

void axpy(float* y, const float* x, float a, int64_t n) {
#ifdef LUMARO_X86
    if (use_avx2()) return axpy_avx2(y, x, a, n);
#endif
    for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

}  // namespace lumaro::whisper::kernels
