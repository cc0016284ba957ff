/*
 * Checks the scalar conversions between 16-bit half floats and 32-bit floats. One table holds
 * values that a half represents exactly and tests them in both directions; another holds floats
 * that fall between halves and tests only the narrowing. A final sweep sends every 16-bit pattern
 * through float and back.
 */
#include "fp16.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lumaro::whisper {
namespace {

// The value must be exactly what the bits encode, since both directions compare for equality.
struct KnownHalf {
    const char* name;
    uint16_t bits;
    float value;
};

class Fp16Known : public testing::TestWithParam<KnownHalf> {};

TEST_P(Fp16Known, ConvertsBothWays) {
    EXPECT_EQ(fp16_to_fp32(GetParam().bits), GetParam().value);
    // Float equality treats -0.0 and 0.0 as the same, so the sign of zero is pinned here, by the
    // bits.
    EXPECT_EQ(fp32_to_fp16(GetParam().value), GetParam().bits);
}

// The one_third row uses the nearest half, 0.25 * (1 + 341/1024), and not 1/3 itself.
INSTANTIATE_TEST_SUITE_P(Table, Fp16Known,
                         testing::Values(KnownHalf{"one", 0x3C00, 1.0f}, KnownHalf{"minus_two", 0xC000, -2.0f},
                                         KnownHalf{"max", 0x7BFF, 65504.0f},
                                         KnownHalf{"smallest_normal", 0x0400, std::ldexp(1.0f, -14)},
                                         KnownHalf{"smallest_subnormal", 0x0001, std::ldexp(1.0f, -24)},
                                         KnownHalf{"largest_subnormal", 0x03FF, std::ldexp(1023.0f, -24)},
                                         KnownHalf{"negative_zero", 0x8000, -0.0f},
                                         KnownHalf{"infinity", 0x7C00, std::numeric_limits<float>::infinity()},
                                         KnownHalf{"one_third", 0x3555, 0.333251953125f}),
                         [](const testing::TestParamInfo<KnownHalf>& row) { return row.param.name; });

struct Rounding {
    const char* name;
    float input;
    uint16_t expected;
};

class Fp16Rounding : public testing::TestWithParam<Rounding> {};

TEST_P(Fp16Rounding, RoundsToNearestEven) { EXPECT_EQ(fp32_to_fp16(GetParam().input), GetParam().expected); }

// Halves just above 1 are 2^-10 apart, so 1 + 2^-11 is a tie and goes to the even 0x3C00. Likewise
// 65520 lies midway between 65504 and 65536 and becomes infinity. The last row rounds up out of
// the subnormals into 0x0400.
INSTANTIATE_TEST_SUITE_P(
    Table, Fp16Rounding,
    testing::Values(Rounding{"tie_down_to_even", 1.0f + std::ldexp(1.0f, -11), 0x3C00},
                    Rounding{"tie_up_to_even", 1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
                    Rounding{"above_tie", 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},
                    Rounding{"overflow_to_inf", 65520.0f, 0x7C00}, Rounding{"just_below_overflow", 65519.0f, 0x7BFF},
                    Rounding{"subnormal_tie_to_zero", std::ldexp(1.0f, -25), 0x0000},
                    Rounding{"subnormal_above_tie", std::ldexp(1.0f, -25) * 1.01f, 0x0001},
                    Rounding{"subnormal_tie_up", std::ldexp(3.0f, -25), 0x0002},
                    Rounding{"rounds_into_normal", std::ldexp(1.0f, -14) * (1.0f - std::ldexp(1.0f, -13)), 0x0400}),
    [](const testing::TestParamInfo<Rounding>& row) { return row.param.name; });

// The row conversion of every kernel path is checked against fp16_to_fp32 in kernel_paths_test.
TEST(Fp16, EveryHalfRoundTrips) {
    // The counter is wider than 16 bits because a uint16_t would wrap to 0 and never reach 65536.
    for (uint32_t i = 0; i < 65536; ++i) {
        const auto h = static_cast<uint16_t>(i);
        const float f = fp16_to_fp32(h);
        if (std::isnan(f)) {
            // NaN never equals itself, and its payload bits may change on the way; only staying
            // NaN is required.
            EXPECT_TRUE(std::isnan(fp16_to_fp32(fp32_to_fp16(f)))) << std::hex << h;
        } else {
            EXPECT_EQ(fp32_to_fp16(f), h) << std::hex << h;
        }
    }
}

}  // namespace
}  // namespace lumaro::whisper
