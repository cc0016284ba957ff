#include "fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace lumaro::whisper {

namespace {

std::complex<double> root(size_t j, size_t n) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(j % n) / static_cast<double>(n);
    return {std::cos(angle), std::sin(angle)};
}

// Written out: std::complex's operator* checks for NaN through a library call (no -ffast-math here).
inline std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

ComplexFft::ComplexFft(size_t n) : n_(n) {
    if (n == 0) throw std::invalid_argument("FFT of size 0");
    std::vector<size_t> factors;
    size_t rest = n;
    for (const size_t p : {4, 2, 3, 5}) {
        while (rest % p == 0) {
            factors.push_back(p);
            rest /= p;
        }
    }
    if (rest != 1) throw std::invalid_argument("FFT size " + std::to_string(n) + " has a prime factor above 5");
    size_t length = n;
    for (const size_t p : factors) {
        Level level;
        level.p = p;
        level.m = length / p;
        for (size_t q = 1; q < p; ++q) {
            for (size_t k = 0; k < level.m; ++k) level.twiddles.push_back(root(q * k, length));
        }
        for (size_t q = 0; q < p; ++q) {
            for (size_t s = 0; s < p; ++s) level.butterfly.push_back(root(q * s, p));
        }
        levels_.push_back(std::move(level));
        length /= p;
    }
}

void ComplexFft::transform(const std::complex<double>* in, std::complex<double>* out) const {
    if (levels_.empty()) {
        out[0] = in[0];
        return;
    }
    step(in, 1, out, 0);
}

// Decimation in time: p interleaved sub-transforms of length m, then p-point butterflies.
void ComplexFft::step(const std::complex<double>* in, size_t stride, std::complex<double>* out, size_t level) const {
    const Level& l = levels_[level];
    const size_t p = l.p, m = l.m;
    if (level + 1 == levels_.size()) {
        for (size_t q = 0; q < p; ++q) out[q] = in[q * stride];
    } else {
        for (size_t q = 0; q < p; ++q) step(in + q * stride, stride * p, out + q * m, level + 1);
    }
    std::complex<double> t[5];
    for (size_t k = 0; k < m; ++k) {
        t[0] = out[k];
        for (size_t q = 1; q < p; ++q) t[q] = mul(out[q * m + k], l.twiddles[(q - 1) * m + k]);
        if (p == 2) {
            out[k] = t[0] + t[1];
            out[m + k] = t[0] - t[1];
        } else if (p == 4) {
            const std::complex<double> a = t[0] + t[2], b = t[0] - t[2], c = t[1] + t[3];
            const std::complex<double> d(t[1].imag() - t[3].imag(), t[3].real() - t[1].real());  // -i (t1 - t3)
            out[k] = a + c;
            out[m + k] = b + d;
            out[2 * m + k] = a - c;
            out[3 * m + k] = b - d;
        } else {
            for (size_t s = 0; s < p; ++s) {
                std::complex<double> sum = t[0];
                for (size_t q = 1; q < p; ++q) sum += mul(t[q], l.butterfly[q * p + s]);
                out[s * m + k] = sum;
            }
        }
    }
}

RealFft::RealFft(size_t n) : n_(n), half_(n / 2) {
    if (n % 2 != 0) throw std::invalid_argument("real FFT of odd size " + std::to_string(n));
    twiddles_.resize(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        twiddles_[k] = {std::cos(angle), std::sin(angle)};
    }
}

void RealFft::transform(const double* in, std::complex<double>* out, std::vector<std::complex<double>>& scratch) const {
    const size_t h = n_ / 2;
    scratch.resize(2 * h);
    std::complex<double>* packed = scratch.data();
    std::complex<double>* z = scratch.data() + h;
    // Even samples as the real part, odd as the imaginary part; the two spectra are separated by symmetry.
    for (size_t j = 0; j < h; ++j) packed[j] = {in[2 * j], in[2 * j + 1]};
    half_.transform(packed, z);
    for (size_t k = 0; k <= h; ++k) {
        const std::complex<double> a = z[k % h];
        const std::complex<double> b = std::conj(z[(h - k) % h]);
        const std::complex<double> even = 0.5 * (a + b);
        const std::complex<double> diff = a - b;
        const std::complex<double> odd(0.5 * diff.imag(), -0.5 * diff.real());  // (a - b) / 2i
        out[k] = even + mul(twiddles_[k], odd);
    }
}

}  // namespace lumaro::whisper
