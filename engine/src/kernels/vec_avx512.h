#pragma once
// The avx512 path's vector: 16 floats in a ZMM register (AVX-512F), parts through mask registers.
// GCC 12's AVX-512 reductions and extracts start from a register it leaves undefined on purpose,
// then warn about it once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#include "kernels.h"
#include "vec_lanes.h"

namespace lumaro::whisper::kernels::avx512 {

// The register as GCC's vector types, which take the arithmetic operators.
typedef float Floats __attribute__((vector_size(64)));
typedef double Doubles __attribute__((vector_size(64)));

// The set's operations for any path that runs on it (Self: that path's Vec, whose needs and
// low-precision products may go further).
template <class Self>
struct Avx512 : WideLanes<Self, Floats, Doubles> {
    using T = Floats;
    using D = typename WideLanes<Self, Floats, Doubles>::D;
    using I = typename WideLanes<Self, Floats, Doubles>::Bits;

    // Four consecutive weight rows against 2 to 6 vectors: each vector loaded feeds four FMAs, where
    // one row a pass needs a load for every FMA and the loads, not the FMAs, set the pace. Their
    // sums fit the 32 registers; one vector is bound by memory anyway.
    static constexpr int weight_rows(int vectors) { return vectors >= 2 && vectors <= 6 ? 4 : 1; }
    // One row a pass keeps two sums a vector (even and odd blocks of 16) to hide the FMA latency.
    static constexpr int single_row_sums = 2;
    // 64 key columns a pass: 4 x 6 sums in registers.
    static constexpr int score_vectors = 4;
    // Four value channels a pass (4 x 6 sums, four value vectors and a score vector fit the 32
    // registers): reading four rows side by side streamed the values 30-40 % faster here than two.
    static constexpr int value_channels(int) { return 4; }

    // Low-precision products: 6 rows against 4 panels of 16 channels a pass, 24 sums, four weight
    // vectors and a broadcast input in the 32 registers; each weight load feeds six products.
    static constexpr int packed_rows = 6;
    static constexpr int packed_panels = 4;

    // Widening float16, one conversion a cycle, is what a core does slowest in a token's products,
    // and on AVX2 it held a core to about 40 GB/s even from cache: 16 at a time here.
    static T load_f16(const uint16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static T set1(float v) { return _mm512_set1_ps(v); }
    // The first n (< 16) lanes from p, the others fill.
    static T load_part(const float* p, int64_t n, float fill = 0.0f) {
        return _mm512_mask_loadu_ps(set1(fill), part_mask(n), p);
    }
    static void store_part(float* p, T v, int64_t n) { _mm512_mask_storeu_ps(p, part_mask(n), v); }
    static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    static T round(T v) { return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }

    static T max(T a, T b) { return _mm512_max_ps(a, b); }
    static T min(T a, T b) { return _mm512_min_ps(a, b); }
    static float sum(T v) { return _mm512_reduce_add_ps(v); }
    static float max_of(T v) { return _mm512_reduce_max_ps(v); }
    // The four sums at once, out[0..3]: halves added, then pairs as on AVX2.
    static void sum4(T a, T b, T c, T d, float* out) {
        const __m256 h =
            _mm256_hadd_ps(_mm256_hadd_ps(half_sum(a), half_sum(b)), _mm256_hadd_ps(half_sum(c), half_sum(d)));
        _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }

    static D widen(T v) { return {_mm512_cvtps_pd(_mm512_castps512_ps256(v)), _mm512_cvtps_pd(upper(v))}; }
    static double dsum(D s) { return _mm512_reduce_add_pd(s.lo + s.hi); }

private:
    static __mmask16 part_mask(int64_t n) { return static_cast<__mmask16>((1u << n) - 1); }
    static __m256 upper(T v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }
    static __m256 half_sum(T v) { return _mm512_castps512_ps256(v) + upper(v); }
};

struct Vec : Avx512<Vec> {
    static constexpr CpuFlags needs{.avx2_fma_f16c = true, .avx512f = true};
};

}  // namespace lumaro::whisper::kernels::avx512
