#pragma once
// The plain path's vector: one float in portable C++, libm's exp and erf. This is the reference the
// wider paths are tested against, and what LUMARO_WHISPER_KERNELS=plain runs everywhere.
#include <cmath>
#include <cstdint>

#include "fp16.h"
#include "kernels.h"
#include "vec_lanes.h"

namespace lumaro::whisper::kernels::plain {

struct Vec : Lanes<Vec, float> {
    using D = double;
    static constexpr CpuFlags needs{};

    // One lane has no registers to plan for (see vec_avx2.h for what these tune).
    static constexpr int weight_rows(int) { return 1; }
    static constexpr int single_row_sums = 1;
    static constexpr int score_vectors = 4;
    static constexpr int value_channels(int) { return 4; }
    static constexpr int packed_rows = 1;
    static constexpr int packed_panels = 1;

    static T set1(float v) { return v; }
    static T fmadd(T a, T b, T c) { return a * b + c; }
    static T max(T a, T b) { return a < b ? b : a; }
    static T load_f16(const uint16_t* p) { return fp16_to_fp32(*p); }
    // With one lane a part is the whole.
    static T load_part(const float* p, int64_t, float = 0.0f) { return *p; }
    static void store_part(float* p, T v, int64_t) { *p = v; }

    // Integer lanes for the low-precision products: one as well.
    using I = int32_t;
    static I izero() { return 0; }
    static I iload(const void* p) {
        I v;
        __builtin_memcpy(&v, p, sizeof(I));
        return v;
    }
    static I iset1(const void* p) { return iload(p); }
    static T to_float(I v) { return static_cast<float>(v); }
    static I to_int(T v) { return static_cast<I>(v); }
    static T abs(T v) { return std::fabs(v); }
    static T min(T a, T b) { return b < a ? b : a; }
    static T round(T v) { return std::nearbyint(v); }
    // As the wide sets' (vec_lanes.h), on one lane.
    static I dot_u8s8(I acc, I a, I b) {
        for (int j = 0; j < 4; ++j) acc += ((a >> (8 * j)) & 0xFF) * ((b << (24 - 8 * j)) >> 24);
        return acc;
    }
    static T dot_bf16(T acc, I a, I b) {
        const auto as_float = [](int32_t v) { return __builtin_bit_cast(float, v); };
        const int32_t high = static_cast<int32_t>(0xFFFF0000u);
        acc = fmadd(as_float(a & high), as_float(b & high), acc);
        return fmadd(as_float(a << 16), as_float(b << 16), acc);
    }

    static float sum(T v) { return v; }
    static float max_of(T v) { return v; }
    static void sum4(T a, T b, T c, T d, float* out) {
        out[0] = a;
        out[1] = b;
        out[2] = c;
        out[3] = d;
    }

    static T exp(T v) { return std::exp(v); }
    static T erf(T v) { return std::erf(v); }
    static T drop_neg_inf(T x, T e) { return x == -__builtin_inff() ? 0.0f : e; }

    static D dzero() { return 0.0; }
    static D dadd(D s, T v) { return s + v; }
    static D dadd_sq_dev(D s, T v, double mean) {
        const double d = v - mean;
        return s + d * d;
    }
    static double dsum(D s) { return s; }
};

}  // namespace lumaro::whisper::kernels::plain
