#pragma once
// IEEE 754 binary16 <-> binary32 conversion. Checkpoints store weights as half precision; the
// engine computes in fp32, converting rows on the fly (kernels::f16_to_f32, on the CPU's path).
#include <cstddef>
#include <cstdint>

namespace lumaro::whisper {

float fp16_to_fp32(uint16_t h);
// Round to nearest, ties to even, as the hardware and torch's .half() do.
uint16_t fp32_to_fp16(float f);

}  // namespace lumaro::whisper
