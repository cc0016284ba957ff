#pragma once
// The avx512_bf16 path's vector: AVX512_VNNI's, with AVX512_BF16's vdpbf16ps for the bfloat16
// products. The compiler's -mavx512bf16 brings AVX-512BW, so the path needs DQ, BW and VL too.
#include "vec_avx512_vnni.h"

namespace lumaro::whisper::kernels::avx512_bf16 {

struct Vec : avx512_vnni::Avx512Vnni<Vec> {
    static constexpr CpuFlags needs{
        .avx2_fma_f16c = true, .avx512f = true, .avx512_dq_bw_vl = true, .avx512_vnni = true, .avx512_bf16 = true};
    static T dot_bf16(T acc, I a, I b) { return T(_mm512_dpbf16_ps(__m512(acc), __m512bh(a), __m512bh(b))); }
};

}  // namespace lumaro::whisper::kernels::avx512_bf16
