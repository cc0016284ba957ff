#include "mel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>

#include "fft.h"

namespace lumaro::whisper {

namespace {

// Slaney's mel scale (librosa's default): linear below 1 kHz, logarithmic above.
constexpr double kMelLinearStep = 200.0 / 3.0;
constexpr double kMelLogStartHz = 1000.0;
constexpr double kMelLogStart = kMelLogStartHz / kMelLinearStep;

double hz_to_mel(double hz) {
    const double log_step = std::log(6.4) / 27.0;
    if (hz >= kMelLogStartHz) return kMelLogStart + std::log(hz / kMelLogStartHz) / log_step;
    return hz / kMelLinearStep;
}

double mel_to_hz(double mel) {
    const double log_step = std::log(6.4) / 27.0;
    if (mel >= kMelLogStart) return kMelLogStartHz * std::exp(log_step * (mel - kMelLogStart));
    return kMelLinearStep * mel;
}

// The non-zero span of each filter, so a frame costs ~2 multiplications per bin, not n_mels.
struct SparseFilter {
    int first = 0;
    std::vector<float> weights;
};

std::vector<SparseFilter> sparse_filters(int n_mels) {
    const std::vector<float> dense = mel_filters(n_mels);
    std::vector<SparseFilter> filters(static_cast<size_t>(n_mels));
    for (int m = 0; m < n_mels; ++m) {
        const float* row = dense.data() + static_cast<size_t>(m) * kNFreqs;
        int first = 0, last = kNFreqs - 1;
        while (first < kNFreqs && row[first] == 0.0f) ++first;
        while (last >= first && row[last] == 0.0f) --last;
        filters[static_cast<size_t>(m)].first = first;
        if (first <= last) filters[static_cast<size_t>(m)].weights.assign(row + first, row + last + 1);
    }
    return filters;
}

// The signal the reference's STFT sees: audio, then padding zeros, reflected at both ends by
// n_fft/2 samples (torch.stft(center=True, pad_mode="reflect")).
class PaddedSignal {
public:
    PaddedSignal(std::span<const float> audio, size_t length) : audio_(audio), length_(length) {}
    float at(int64_t i) const {
        const auto n = static_cast<int64_t>(length_);
        if (n == 1) return sample(0);
        // Reflection without repeating the edge sample; folded again for signals shorter than the pad.
        const int64_t period = 2 * (n - 1);
        int64_t j = i % period;
        if (j < 0) j += period;
        if (j >= n) j = period - j;
        return sample(static_cast<size_t>(j));
    }
    bool interior(int64_t begin, int64_t end) const { return begin >= 0 && end <= static_cast<int64_t>(length_); }
    float sample(size_t j) const { return j < audio_.size() ? audio_[j] : 0.0f; }

private:
    std::span<const float> audio_;
    size_t length_;
};

}  // namespace

std::vector<float> mel_filters(int n_mels) {
    if (n_mels <= 0) throw std::invalid_argument("mel_filters: n_mels must be positive");
    // librosa.filters.mel(sr=16000, n_fft=400, n_mels, fmin=0, fmax=8000, htk=False, norm="slaney")
    const double f_max = kSampleRate / 2.0;
    std::vector<double> fft_freqs(kNFreqs);
    for (int k = 0; k < kNFreqs; ++k) fft_freqs[static_cast<size_t>(k)] = k * (f_max / (kNFreqs - 1));
    const double mel_min = hz_to_mel(0.0), mel_max = hz_to_mel(f_max);
    std::vector<double> mel_f(static_cast<size_t>(n_mels) + 2);
    const double step = (mel_max - mel_min) / static_cast<double>(n_mels + 1);
    for (size_t i = 0; i < mel_f.size(); ++i) mel_f[i] = mel_to_hz(mel_min + static_cast<double>(i) * step);
    mel_f.back() = mel_to_hz(mel_max);  // numpy's linspace ends exactly on its stop value

    std::vector<float> weights(static_cast<size_t>(n_mels) * kNFreqs);
    for (int m = 0; m < n_mels; ++m) {
        const auto i = static_cast<size_t>(m);
        const double lower_width = mel_f[i + 1] - mel_f[i];
        const double upper_width = mel_f[i + 2] - mel_f[i + 1];
        const double norm = 2.0 / (mel_f[i + 2] - mel_f[i]);
        for (int k = 0; k < kNFreqs; ++k) {
            const double f = fft_freqs[static_cast<size_t>(k)];
            const double lower = -(mel_f[i] - f) / lower_width;
            const double upper = (mel_f[i + 2] - f) / upper_width;
            weights[i * kNFreqs + static_cast<size_t>(k)] =
                static_cast<float>(std::max(0.0, std::min(lower, upper)) * norm);
        }
    }
    return weights;
}

Mel log_mel_spectrogram(std::span<const float> audio, int n_mels, int padding_samples, int threads) {
    if (n_mels <= 0) throw std::invalid_argument("log_mel_spectrogram: n_mels must be positive");
    if (padding_samples < 0) throw std::invalid_argument("log_mel_spectrogram: negative padding");
    const size_t length = audio.size() + static_cast<size_t>(padding_samples);
    Mel mel;
    mel.n_mels = n_mels;
    mel.n_frames = static_cast<int>(length / kHopLength);  // the STFT's last frame is dropped
    mel.data.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(mel.n_frames), 0.0f);
    if (mel.n_frames == 0) return mel;

    const std::vector<SparseFilter> filters = sparse_filters(n_mels);
    const RealFft fft(kNFft);
    std::vector<double> window(kNFft);
    for (int j = 0; j < kNFft; ++j) {  // periodic Hann
        window[static_cast<size_t>(j)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / kNFft);
    }
    const PaddedSignal signal(audio, length);
    const auto frames = static_cast<size_t>(mel.n_frames);

    // Each worker fills its frames with log10 values and reports their maximum.
    auto work = [&](size_t begin, size_t end, float& local_max) {
        std::vector<double> frame(kNFft);
        std::vector<std::complex<double>> spectrum(kNFreqs), scratch;
        std::vector<double> power(kNFreqs);
        float max_value = -std::numeric_limits<float>::infinity();
        for (size_t t = begin; t < end; ++t) {
            const int64_t start = static_cast<int64_t>(t) * kHopLength - kNFft / 2;
            bool silent = true;
            if (signal.interior(start, start + kNFft)) {
                for (int j = 0; j < kNFft; ++j) {
                    const float s = signal.sample(static_cast<size_t>(start + j));
                    silent = silent && s == 0.0f;
                    frame[static_cast<size_t>(j)] = s * window[static_cast<size_t>(j)];
                }
            } else {
                for (int j = 0; j < kNFft; ++j) {
                    const float s = signal.at(start + j);
                    silent = silent && s == 0.0f;
                    frame[static_cast<size_t>(j)] = s * window[static_cast<size_t>(j)];
                }
            }
            if (silent) {  // the padding: its spectrum is exactly zero, no transform needed
                std::fill(power.begin(), power.end(), 0.0);
            } else {
                fft.transform(frame.data(), spectrum.data(), scratch);
                for (size_t k = 0; k < power.size(); ++k) power[k] = std::norm(spectrum[k]);
            }
            for (int m = 0; m < n_mels; ++m) {
                const SparseFilter& filter = filters[static_cast<size_t>(m)];
                double sum = 0.0;
                for (size_t k = 0; k < filter.weights.size(); ++k) {
                    sum += filter.weights[k] * power[static_cast<size_t>(filter.first) + k];
                }
                const auto value = static_cast<float>(std::log10(std::max(static_cast<float>(sum), 1e-10f)));
                mel.data[static_cast<size_t>(m) * frames + t] = value;
                max_value = std::max(max_value, value);
            }
        }
        local_max = max_value;
    };

    const size_t workers =
        std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, std::max<size_t>(frames / 200, 1));
    std::vector<float> maxima(workers, -std::numeric_limits<float>::infinity());
    {
        std::vector<std::jthread> pool;
        for (size_t w = 1; w < workers; ++w) {
            pool.emplace_back(work, frames * w / workers, frames * (w + 1) / workers, std::ref(maxima[w]));
        }
        work(0, frames / workers, maxima[0]);
    }
    const float floor = *std::max_element(maxima.begin(), maxima.end()) - 8.0f;
    for (float& v : mel.data) v = (std::max(v, floor) + 4.0f) / 4.0f;
    return mel;
}

std::vector<float> pad_or_trim(std::span<const float> audio, size_t length) {
    std::vector<float> out(length, 0.0f);
    std::copy_n(audio.begin(), std::min(length, audio.size()), out.begin());
    return out;
}

}  // namespace lumaro::whisper
