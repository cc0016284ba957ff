#pragma once
// The avx2 path's vector: 8 floats in a YMM register, with FMA and F16C.
#include <immintrin.h>

#include <cstdint>

#include "kernels.h"
#include "vec_math.h"

namespace lumaro::whisper::kernels::avx2 {

struct Vec {
    using T = __m256;
    // Sums in double, as the plain path keeps them: the low and the high four lanes.
    struct D {
        __m256d lo, hi;
    };
    static constexpr int lanes = 8;
    static constexpr CpuFlags needs{.avx2_fma_f16c = true};

    // A beam's vectors against one weight row a pass: pairing rows measured slower (two streams,
    // and the compiler reloads the vectors anyway); and one sum a vector (two measured slower).
    static constexpr int weight_rows(int) { return 1; }
    static constexpr int single_row_sums = 1;
    // 16 key columns a pass: up to 6 rows' 12 sums and the two key vectors fill the 16 registers.
    static constexpr int score_vectors = 2;
    // Four value channels a pass for up to two rows, two beyond (the sums and the value vectors must
    // fit the 16 registers): more rows side by side stream the values faster.
    static constexpr int value_channels(int rows) { return rows <= 2 ? 4 : 2; }

    static T zero() { return _mm256_setzero_ps(); }
    static T set1(float v) { return _mm256_set1_ps(v); }
    static T load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
    static T load_f16(const uint16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // The first n (< 8) lanes from p, the others fill.
    static T load_part(const float* p, int64_t n, float fill = 0.0f) {
        const __m256i m = part_mask(n);
        return _mm256_blendv_ps(set1(fill), _mm256_maskload_ps(p, m), _mm256_castsi256_ps(m));
    }
    static void store_part(float* p, T v, int64_t n) { _mm256_maskstore_ps(p, part_mask(n), v); }

    static T add(T a, T b) { return _mm256_add_ps(a, b); }
    static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
    static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static T div(T a, T b) { return _mm256_div_ps(a, b); }
    static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    static T fnmadd(T a, T b, T c) { return _mm256_fnmadd_ps(a, b, c); }
    static T max(T a, T b) { return _mm256_max_ps(a, b); }
    static T min(T a, T b) { return _mm256_min_ps(a, b); }
    static T abs(T v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
    static T with_sign_of(T magnitude, T sign) {
        return _mm256_or_ps(magnitude, _mm256_and_ps(sign, _mm256_set1_ps(-0.0f)));
    }
    static T round(T v) { return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    // 2^v for whole-numbered v.
    static T pow2(T v) {
        return _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(v), _mm256_set1_epi32(127)), 23));
    }
    static float sum(T v) {
        __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
        lo = _mm_add_ps(lo, hi);
        lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
        lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
        return _mm_cvtss_f32(lo);
    }
    static float max_of(T v) {
        __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        m = _mm_max_ss(m, _mm_movehdup_ps(m));
        return _mm_cvtss_f32(m);
    }
    // The four sums at once, out[0..3].
    static void sum4(T a, T b, T c, T d, float* out) {
        const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
        _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }

    static T exp(T v) { return math::exp_poly<Vec>(v); }
    static T erf(T v) { return math::erf_poly<Vec>(v); }
    // e, and exactly 0 where x is -inf (masked), which the clamped polynomial does not give.
    static T drop_neg_inf(T x, T e) {
        return _mm256_and_ps(e, _mm256_cmp_ps(x, _mm256_set1_ps(-__builtin_inff()), _CMP_NEQ_OQ));
    }

    static D dzero() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
    static D dadd(D s, T v) {
        return {_mm256_add_pd(s.lo, _mm256_cvtps_pd(_mm256_castps256_ps128(v))),
                _mm256_add_pd(s.hi, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)))};
    }
    static D dadd_sq_dev(D s, T v, double mean) {
        const __m256d m = _mm256_set1_pd(mean);
        const __m256d lo = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), m);
        const __m256d hi = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), m);
        return {_mm256_fmadd_pd(lo, lo, s.lo), _mm256_fmadd_pd(hi, hi, s.hi)};
    }
    static double dsum(D s) {
        alignas(32) double lanes4[4];
        _mm256_store_pd(lanes4, _mm256_add_pd(s.lo, s.hi));
        return lanes4[0] + lanes4[1] + lanes4[2] + lanes4[3];
    }

private:
    // Lanes [0, n) set: a window onto eight ones followed by eight zeros.
    static __m256i part_mask(int64_t n) {
        alignas(64) static constexpr int32_t window[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 8 - n));
    }
};

}  // namespace lumaro::whisper::kernels::avx2
