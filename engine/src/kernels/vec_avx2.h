#pragma once
// The avx2 path's vector: 8 floats in a YMM register, with FMA and F16C.
#include <immintrin.h>

#include <cstdint>

#include "kernels.h"
#include "vec_lanes.h"

namespace lumaro::whisper::kernels::avx2 {

// The register as GCC's vector types, which take the arithmetic operators.
typedef float Floats __attribute__((vector_size(32)));
typedef double Doubles __attribute__((vector_size(32)));

// The set's operations for any path that runs on it (Self: that path's Vec, whose needs and
// low-precision products may go further).
template <class Self>
struct Avx2 : WideLanes<Self, Floats, Doubles> {
    using T = Floats;
    using D = typename WideLanes<Self, Floats, Doubles>::D;
    using I = typename WideLanes<Self, Floats, Doubles>::Bits;

    // A beam's vectors against one weight row a pass: pairing rows measured slower (two streams,
    // and the compiler reloads the vectors anyway); and one sum a vector (two measured slower).
    static constexpr int weight_rows(int) { return 1; }
    static constexpr int single_row_sums = 1;
    // 16 key columns a pass: up to 6 rows' 12 sums and the two key vectors fill the 16 registers.
    static constexpr int score_vectors = 2;
    // Four value channels a pass for up to two rows, two beyond (the sums and the value vectors must
    // fit the 16 registers): more rows side by side stream the values faster.
    static constexpr int value_channels(int rows) { return rows <= 2 ? 4 : 2; }

    // Low-precision products: 6 rows against one panel of 16 channels a pass; the 12 sums, the
    // panel's two weight vectors and a broadcast input fill 15 of the 16 registers.
    static constexpr int packed_rows = 6;
    static constexpr int packed_panels = 1;

    static T set1(float v) { return _mm256_set1_ps(v); }
    static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    static T round(T v) { return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    static T max(T a, T b) { return _mm256_max_ps(a, b); }
    static T min(T a, T b) { return _mm256_min_ps(a, b); }
    static T load_f16(const uint16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // The first n (< 8) lanes from p, the others fill.
    static T load_part(const float* p, int64_t n, float fill = 0.0f) {
        const __m256i m = part_mask(n);
        return _mm256_blendv_ps(set1(fill), _mm256_maskload_ps(p, m), _mm256_castsi256_ps(m));
    }
    static void store_part(float* p, T v, int64_t n) { _mm256_maskstore_ps(p, part_mask(n), v); }

    static float sum(T v) { return first(fold(v, _mm_add_ps), _mm_add_ss); }
    static float max_of(T v) { return first(fold(v, _mm_max_ps), _mm_max_ss); }
    // The four sums at once, out[0..3].
    static void sum4(T a, T b, T c, T d, float* out) {
        const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
        _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }

    static D widen(T v) {
        return {_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1))};
    }
    static double dsum(D s) {
        const __m256d v = s.lo + s.hi;
        return (v[0] + v[1]) + (v[2] + v[3]);
    }

private:
    // Lanes [0, n) set: a window onto eight ones followed by eight zeros.
    static __m256i part_mask(int64_t n) {
        alignas(64) static constexpr int32_t window[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 8 - n));
    }
    // The eight lanes folded onto four, then onto two.
    template <class Op>
    static __m128 fold(T v, Op op) {
        const __m128 four = op(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        return op(four, _mm_movehl_ps(four, four));
    }
    template <class Op>
    static float first(__m128 two, Op op) {
        return _mm_cvtss_f32(op(two, _mm_movehdup_ps(two)));
    }
};

struct Vec : Avx2<Vec> {
    static constexpr CpuFlags needs{.avx2_fma_f16c = true};
};

}  // namespace lumaro::whisper::kernels::avx2
