#pragma once
// exp and erf as polynomials over a vector type's operations, for the paths whose lanes have no libm.

namespace lumaro::whisper::kernels::math {

// exp for |x| <= 88: range reduction by ln 2 and a degree-6 polynomial (about 1 ulp), the
// classic single-precision scheme.
template <class V>
typename V::T exp_poly(typename V::T x) {
    x = V::max(V::min(x, V::set1(88.3762626647949f)), V::set1(-87.3365478515625f));
    const typename V::T fx = V::round(V::mul(x, V::set1(1.44269504088896341f)));
    x = V::fnmadd(fx, V::set1(0.693359375f), x);
    x = V::fnmadd(fx, V::set1(-2.12194440e-4f), x);
    typename V::T y = V::set1(1.9875691500e-4f);
    y = V::fmadd(y, x, V::set1(1.3981999507e-3f));
    y = V::fmadd(y, x, V::set1(8.3334519073e-3f));
    y = V::fmadd(y, x, V::set1(4.1665795894e-2f));
    y = V::fmadd(y, x, V::set1(1.6666665459e-1f));
    y = V::fmadd(y, x, V::set1(5.0000001201e-1f));
    y = V::fmadd(y, V::mul(x, x), V::add(x, V::set1(1.0f)));
    return V::mul(y, V::pow2(fx));
}

// erf(x) = 1 - poly(t) exp(-x^2), t = 1/(1 + p|x|): Abramowitz-Stegun 7.1.26, |error| <= 1.5e-7.
template <class V>
typename V::T erf_poly(typename V::T x) {
    const typename V::T ax = V::abs(x);
    const typename V::T t = V::div(V::set1(1.0f), V::fmadd(V::set1(0.3275911f), ax, V::set1(1.0f)));
    typename V::T p = V::set1(1.061405429f);
    p = V::fmadd(p, t, V::set1(-1.453152027f));
    p = V::fmadd(p, t, V::set1(1.421413741f));
    p = V::fmadd(p, t, V::set1(-0.284496736f));
    p = V::fmadd(p, t, V::set1(0.254829592f));
    p = V::mul(p, t);
    const typename V::T e = exp_poly<V>(V::sub(V::zero(), V::mul(ax, ax)));
    return V::with_sign_of(V::fnmadd(p, e, V::set1(1.0f)), x);
}

}  // namespace lumaro::whisper::kernels::math
