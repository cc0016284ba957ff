#pragma once
// IEEE 754 binary16 <-> binary32 conversion. Checkpoints store weights as half precision; the
// engine computes in fp32, converting rows on the fly.
#include <cstddef>
#include <cstdint>

namespace lumaro::whisper {

float fp16_to_fp32(uint16_t h);
// Round to nearest, ties to even, as the hardware and torch's .half() do.
uint16_t fp32_to_fp16(float f);

// dst[i] = fp16_to_fp32(src[i]); uses F16C when the CPU has it (chosen at run time, the build stays
// portable). Bit-identical to the scalar path.
void fp16_to_fp32_row(const uint16_t* src, float* dst, size_t n);

// True when the CPU offers F16C, AVX2 and FMA (and the OS saves the wide registers), so callers may
// run code compiled with __attribute__((target("avx2,fma,f16c"))).
bool cpu_has_f16c_avx2_fma();

}  // namespace lumaro::whisper
