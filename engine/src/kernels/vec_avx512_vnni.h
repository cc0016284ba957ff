#pragma once
// The avx512_vnni path's vector: AVX-512F's, with AVX512_VNNI's vpdpbusd for the int8 products.
#include "vec_avx512.h"

namespace lumaro::whisper::kernels::avx512_vnni {

template <class Self>
struct Avx512Vnni : avx512::Avx512<Self> {
    using I = typename avx512::Avx512<Self>::I;
    static I dot_u8s8(I acc, I a, I b) { return I(_mm512_dpbusd_epi32(__m512i(acc), __m512i(a), __m512i(b))); }
};

struct Vec : Avx512Vnni<Vec> {
    static constexpr CpuFlags needs{.avx2_fma_f16c = true, .avx512f = true, .avx512_vnni = true};
};

}  // namespace lumaro::whisper::kernels::avx512_vnni
