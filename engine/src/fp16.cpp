#include "fp16.h"

#include <bit>
#include <cstring>

#include <cpuid.h>
#include <immintrin.h>

namespace lumaro::whisper {

float fp16_to_fp32(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1F) {
        // inf; a NaN keeps its payload and comes out quiet, as F16C converts it
        bits = sign | 0x7F800000u | (mantissa << 13) | (mantissa != 0 ? 0x400000u : 0u);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise into an fp32 normal.
        int shift = 0;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        mantissa &= 0x3FFu;
        bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(bits);
}

uint16_t fp32_to_fp16(float f) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t abs_bits = bits & 0x7FFFFFFFu;
    if (abs_bits > 0x7F800000u) {  // NaN: keep it quiet and non-zero
        return static_cast<uint16_t>(sign | 0x7E00u | ((abs_bits >> 13) & 0x3FFu));
    }
    if (abs_bits >= 0x47800000u) {  // >= 65536 rounds to inf
        // Values in [65520, 65536) round to inf as well; handled by the normal path below.
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (abs_bits >= 0x38800000u) {  // normal half range (>= 2^-14)
        const uint32_t rounded = abs_bits + 0xFFFu + ((abs_bits >> 13) & 1u);
        return static_cast<uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
    }
    if (abs_bits < 0x33000000u) return sign;  // below half of the smallest subnormal
    // Subnormal half: value = m * 2^-24 with m < 1024.
    const uint32_t exponent = abs_bits >> 23;
    const uint32_t mantissa = (abs_bits & 0x7FFFFFu) | 0x800000u;
    const uint32_t shift = 126 - exponent;  // 14 .. 24 for this range
    uint32_t half = mantissa >> shift;
    const uint32_t remainder = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (remainder > halfway || (remainder == halfway && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
}

namespace {

__attribute__((target("f16c,avx"))) void fp16_to_fp32_row_f16c(const uint16_t* src, float* dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) dst[i] = fp16_to_fp32(src[i]);
}

struct CpuFeatures {
    bool f16c_avx = false;
    bool f16c_avx2_fma = false;
};

// Read once from cpuid; the OS must also save the YMM registers (XGETBV) for AVX code to be safe.
CpuFeatures detect_cpu_features() {
    CpuFeatures features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
    const bool osxsave = (ecx >> 27) & 1u, avx = (ecx >> 28) & 1u, f16c = (ecx >> 29) & 1u, fma = (ecx >> 12) & 1u;
    if (!osxsave || !avx) return features;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 0x6u) != 0x6u) return features;  // XMM and YMM state enabled
    unsigned avx2 = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) avx2 = (ebx >> 5) & 1u;
    features.f16c_avx = f16c;
    features.f16c_avx2_fma = f16c && fma && avx2;
    return features;
}

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detect_cpu_features();
    return features;
}

bool cpu_has_f16c() { return cpu_features().f16c_avx; }

}  // namespace

void fp16_to_fp32_row(const uint16_t* src, float* dst, size_t n) {
    // The CPU check is one read of a value computed once, cheap enough per row.
    if (cpu_has_f16c()) {
        fp16_to_fp32_row_f16c(src, dst, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) dst[i] = fp16_to_fp32(src[i]);
}

bool cpu_has_f16c_avx2_fma() { return cpu_features().f16c_avx2_fma; }

}  // namespace lumaro::whisper
