#pragma once
// A mixed-radix (2, 3, 4, 5) complex FFT for the small fixed sizes of the mel front end, and the
// real-input transform built on it. Plans are immutable and may be shared between threads.
#include <complex>
#include <cstddef>
#include <vector>

namespace lumaro::whisper {

class ComplexFft {
public:
    // n must factor into 2, 3 and 5; throws std::invalid_argument otherwise.
    explicit ComplexFft(size_t n);
    size_t size() const { return n_; }
    // out[k] = sum_j in[j] exp(-2 pi i j k / n). in and out must not overlap.
    void transform(const std::complex<double>* in, std::complex<double>* out) const;

private:
    struct Level {
        size_t p = 0, m = 0;                          // radix, sub-transform length
        std::vector<std::complex<double>> twiddles;   // W_(p m)^(q k) at (q - 1) m + k, q >= 1
        std::vector<std::complex<double>> butterfly;  // W_p^(q s) at q p + s
    };
    void step(const std::complex<double>* in, size_t stride, std::complex<double>* out, size_t level) const;
    size_t n_;
    std::vector<Level> levels_;
};

// The first n/2 + 1 bins of the DFT of n real samples (n even), through one complex FFT of n/2.
class RealFft {
public:
    explicit RealFft(size_t n);
    size_t size() const { return n_; }
    // out must hold n/2 + 1 values; scratch is resized as needed (one per thread).
    void transform(const double* in, std::complex<double>* out, std::vector<std::complex<double>>& scratch) const;

private:
    size_t n_;
    ComplexFft half_;
    std::vector<std::complex<double>> twiddles_;  // exp(-2 pi i k / n), k <= n/2
};

}  // namespace lumaro::whisper
