#pragma once
// What every path's vector type does alike. GCC's vector extensions spell the arithmetic once for
// one float or a register of them; a path's own type (Self) adds what takes its instruction set's
// own instructions (fused multiply-add, max and min, float16, parts of a register, sums across
// lanes; GCC spells a < b ? a : b as a compare and a blend, NaN being its own case there).
#include <cstdint>

namespace lumaro::whisper::kernels {

template <class Self, class Reg>
struct Lanes {
    using T = Reg;
    static constexpr int lanes = sizeof(T) / sizeof(float);

    static T zero() { return T{}; }
    static T load(const float* p) {
        T v;
        __builtin_memcpy(&v, p, sizeof(T));
        return v;
    }
    static void store(float* p, T v) { __builtin_memcpy(p, &v, sizeof(T)); }
    static T add(T a, T b) { return a + b; }
    static T sub(T a, T b) { return a - b; }
    static T mul(T a, T b) { return a * b; }
    static T div(T a, T b) { return a / b; }
};

// A register of floats: exp and erf as polynomials, the lanes having no libm, and sums in double
// through the two halves Self::widen gives.
template <class Self, class Reg, class Doubles>
struct WideLanes : Lanes<Self, Reg> {
    using T = Reg;
    typedef int32_t Bits __attribute__((vector_size(sizeof(Reg))));
    struct D {
        Doubles lo, hi;
    };

    // Integer lanes for the low-precision products.
    using I = Bits;
    static I izero() { return I{}; }
    static I iload(const void* p) {
        I v;
        __builtin_memcpy(&v, p, sizeof(I));
        return v;
    }
    // The four bytes at p in every lane.
    static I iset1(const void* p) {
        int32_t v;
        __builtin_memcpy(&v, p, 4);
        return I{} + v;
    }
    static T to_float(I v) { return __builtin_convertvector(v, T); }
    static Bits to_int(T v) { return __builtin_convertvector(v, Bits); }
    // The low-precision products on 32-bit lanes as VNNI's vpdpbusd and AVX512_BF16's vdpbf16ps compute
    // them, for sets without those instructions (a set that has them hides these). int8: acc += the
    // four products of a's bytes, unsigned, with b's, signed.
    static I dot_u8s8(I acc, I a, I b) {
        for (int j = 0; j < 4; ++j) acc += ((a >> (8 * j)) & 0xFF) * ((b << (24 - 8 * j)) >> 24);
        return acc;
    }
    // bfloat16, two a lane: acc += a.hi * b.hi + a.lo * b.lo, each product exact in float32.
    static T dot_bf16(T acc, I a, I b) {
        const int32_t high = static_cast<int32_t>(0xFFFF0000u);
        acc = Self::fmadd(T(a & high), T(b & high), acc);
        return Self::fmadd(T(a << 16), T(b << 16), acc);
    }

    static T fnmadd(T a, T b, T c) { return Self::fmadd(-a, b, c); }
    static T abs(T v) { return T(Bits(v) & 0x7FFFFFFF); }
    static T with_sign_of(T magnitude, T sign) { return T(Bits(magnitude) | (Bits(sign) & INT32_MIN)); }
    // 2^v for whole-numbered v.
    static T pow2(T v) { return T((__builtin_convertvector(v, Bits) + 127) << 23); }
    // e, and exactly 0 where x is -inf (masked), which the clamped polynomial does not give.
    static T drop_neg_inf(T x, T e) { return T(Bits(e) & (x > -__builtin_inff())); }

    // exp for |x| <= 88: range reduction by ln 2 and a degree-6 polynomial (about 1 ulp), the
    // classic single-precision scheme.
    static T exp(T x) {
        x = Self::max(Self::min(x, Self::set1(88.3762626647949f)), Self::set1(-87.3365478515625f));
        const T fx = Self::round(x * Self::set1(1.44269504088896341f));
        x = fnmadd(fx, Self::set1(0.693359375f), x);
        x = fnmadd(fx, Self::set1(-2.12194440e-4f), x);
        T y = Self::set1(1.9875691500e-4f);
        y = Self::fmadd(y, x, Self::set1(1.3981999507e-3f));
        y = Self::fmadd(y, x, Self::set1(8.3334519073e-3f));
        y = Self::fmadd(y, x, Self::set1(4.1665795894e-2f));
        y = Self::fmadd(y, x, Self::set1(1.6666665459e-1f));
        y = Self::fmadd(y, x, Self::set1(5.0000001201e-1f));
        y = Self::fmadd(y, x * x, x + Self::set1(1.0f));
        return y * pow2(fx);
    }

    // erf(x) = 1 - poly(t) exp(-x^2), t = 1/(1 + p|x|): Abramowitz-Stegun 7.1.26, |error| <= 1.5e-7.
    static T erf(T x) {
        const T ax = abs(x);
        const T t = Self::set1(1.0f) / Self::fmadd(Self::set1(0.3275911f), ax, Self::set1(1.0f));
        T p = Self::set1(1.061405429f);
        p = Self::fmadd(p, t, Self::set1(-1.453152027f));
        p = Self::fmadd(p, t, Self::set1(1.421413741f));
        p = Self::fmadd(p, t, Self::set1(-0.284496736f));
        p = Self::fmadd(p, t, Self::set1(0.254829592f));
        p = p * t;
        const T e = exp(T{} - ax * ax);
        return with_sign_of(fnmadd(p, e, Self::set1(1.0f)), x);
    }

    static D dzero() { return {Doubles{}, Doubles{}}; }
    static D dadd(D s, T v) {
        const D w = Self::widen(v);
        return {s.lo + w.lo, s.hi + w.hi};
    }
    static D dadd_sq_dev(D s, T v, double mean) {
        const D w = Self::widen(v);
        const Doubles lo = w.lo - mean, hi = w.hi - mean;
        return {s.lo + lo * lo, s.hi + hi * hi};
    }
};

}  // namespace lumaro::whisper::kernels
