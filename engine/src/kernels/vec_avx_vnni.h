#pragma once
// The avx_vnni path's vector: AVX2's, with AVX-VNNI's vpdpbusd for the int8 products (CPUs with
// AVX-VNNI and no AVX-512, and any that has both when the choice is capped below AVX-512).
#include "vec_avx2.h"

namespace lumaro::whisper::kernels::avx_vnni {

struct Vec : avx2::Avx2<Vec> {
    static constexpr CpuFlags needs{.avx2_fma_f16c = true, .avx_vnni = true};
    static I dot_u8s8(I acc, I a, I b) { return I(_mm256_dpbusd_avx_epi32(__m256i(acc), __m256i(a), __m256i(b))); }
};

}  // namespace lumaro::whisper::kernels::avx_vnni
