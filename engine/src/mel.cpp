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

// A frame's samples gathered from a signal of `length` samples under reflect padding, of which
// the first `received` are in `buffer` from index `base` on and the rest are zeros.
void gather_frame(int64_t start, std::span<const float> buffer, int64_t base, int64_t received, int64_t length,
                  float* out) {
    if (start >= base && start + kNFft <= received) {
        std::copy_n(buffer.begin() + (start - base), kNFft, out);
        return;
    }
    for (int j = 0; j < kNFft; ++j) {
        const int64_t i = (start + j >= 0 && start + j < length) ? start + j : reflect_index(start + j, length);
        out[j] = i < received ? buffer[static_cast<size_t>(i - base)] : 0.0f;
    }
}

// Analyses frames [begin, end) of the signal into out (bin m of frame t at out[m * stride_bin +
// (t - begin) * stride_frame]) on up to `threads` threads; gives their maximum.
float analyse_frames(const MelFrameAnalyser& analyser, int64_t begin, int64_t end, std::span<const float> buffer,
                     int64_t base, int64_t received, int64_t length, float* out, size_t stride_bin, size_t stride_frame,
                     int threads) {
    const auto work = [&](int64_t from, int64_t to, float& local_max) {
        MelFrameAnalyser::Scratch scratch;
        float samples[kNFft];
        float max_value = -std::numeric_limits<float>::infinity();
        for (int64_t t = from; t < to; ++t) {
            gather_frame(t * kHopLength - kNFft / 2, buffer, base, received, length, samples);
            float* column = out + static_cast<size_t>(t - begin) * stride_frame;
            max_value = std::max(max_value, analyser.analyse(samples, column, stride_bin, scratch));
        }
        local_max = max_value;
    };
    const int64_t frames = end - begin;
    const int64_t workers = std::clamp<int64_t>(std::max(threads, 1), 1, std::max<int64_t>(frames / 200, 1));
    std::vector<float> maxima(static_cast<size_t>(workers), -std::numeric_limits<float>::infinity());
    {
        std::vector<std::jthread> pool;
        for (int64_t w = 1; w < workers; ++w) {
            pool.emplace_back(work, begin + frames * w / workers, begin + frames * (w + 1) / workers,
                              std::ref(maxima[static_cast<size_t>(w)]));
        }
        work(begin, begin + frames / workers, maxima[0]);
    }
    return *std::max_element(maxima.begin(), maxima.end());
}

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

MelFrameAnalyser::MelFrameAnalyser(int n_mels) : n_mels_(n_mels), fft_(kNFft), window_(kNFft) {
    const std::vector<float> dense = mel_filters(n_mels);
    filters_.resize(static_cast<size_t>(n_mels));
    for (int m = 0; m < n_mels; ++m) {
        const float* row = dense.data() + static_cast<size_t>(m) * kNFreqs;
        int first = 0, last = kNFreqs - 1;
        while (first < kNFreqs && row[first] == 0.0f) ++first;
        while (last >= first && row[last] == 0.0f) --last;
        filters_[static_cast<size_t>(m)].first = first;
        if (first <= last) filters_[static_cast<size_t>(m)].weights.assign(row + first, row + last + 1);
    }
    for (int j = 0; j < kNFft; ++j) {  // periodic Hann
        window_[static_cast<size_t>(j)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / kNFft);
    }
}

float MelFrameAnalyser::analyse(const float* samples, float* out, size_t stride, Scratch& scratch) const {
    scratch.frame.resize(kNFft);
    scratch.power.resize(kNFreqs);
    scratch.spectrum.resize(kNFreqs);
    bool silent = true;
    for (int j = 0; j < kNFft; ++j) {
        const float s = samples[j];
        silent = silent && s == 0.0f;
        scratch.frame[static_cast<size_t>(j)] = s * window_[static_cast<size_t>(j)];
    }
    if (silent) {  // the padding: its spectrum is exactly zero, no transform needed
        std::fill(scratch.power.begin(), scratch.power.end(), 0.0);
    } else {
        fft_.transform(scratch.frame.data(), scratch.spectrum.data(), scratch.fft);
        for (size_t k = 0; k < scratch.power.size(); ++k) scratch.power[k] = std::norm(scratch.spectrum[k]);
    }
    float max_value = -std::numeric_limits<float>::infinity();
    for (int m = 0; m < n_mels_; ++m) {
        const SparseFilter& filter = filters_[static_cast<size_t>(m)];
        double sum = 0.0;
        for (size_t k = 0; k < filter.weights.size(); ++k) {
            sum += filter.weights[k] * scratch.power[static_cast<size_t>(filter.first) + k];
        }
        const auto value = static_cast<float>(std::log10(std::max(static_cast<float>(sum), 1e-10f)));
        out[static_cast<size_t>(m) * stride] = value;
        max_value = std::max(max_value, value);
    }
    return max_value;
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

    const MelFrameAnalyser analyser(n_mels);
    const auto received = static_cast<int64_t>(audio.size());
    const float floor = analyse_frames(analyser, 0, mel.n_frames, audio, 0, received, static_cast<int64_t>(length),
                                       mel.data.data(), static_cast<size_t>(mel.n_frames), 1, threads) -
                        8.0f;
    for (float& v : mel.data) v = (std::max(v, floor) + 4.0f) / 4.0f;
    return mel;
}

MelStream::MelStream(int n_mels, int padding_samples, int threads, Sink sink)
    : analyser_(n_mels),
      padding_(padding_samples),
      threads_(threads),
      sink_(std::move(sink)),
      max_(-std::numeric_limits<float>::infinity()) {
    if (padding_samples < 0) throw std::invalid_argument("MelStream: negative padding");
}

void MelStream::push(std::span<const float> samples) {
    if (finished_) throw std::logic_error("MelStream: samples after finish()");
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    const int64_t received = base_ + static_cast<int64_t>(buffer_.size());
    // Until the length is known, a frame waits for all its samples; the first frames also for the
    // samples their reflection reads, which any signal longer than kNFft / 2 + 1 holds unfolded.
    if (received <= kNFft / 2 + 1) return;
    const int64_t ready = (received - kNFft / 2) / kHopLength + 1;  // frames whose last sample has come
    emit(ready, received);
}

void MelStream::finish() {
    if (finished_) return;
    finished_ = true;
    const int64_t length = base_ + static_cast<int64_t>(buffer_.size()) + padding_;
    emit(length / kHopLength, length);  // the STFT's last frame is dropped
    buffer_.clear();
    buffer_.shrink_to_fit();
}

void MelStream::emit(int64_t end_frame, int64_t signal_length) {
    if (end_frame > next_frame_) {
        const int n_mels = analyser_.n_mels();
        const int64_t count = end_frame - next_frame_;
        out_.resize(static_cast<size_t>(count) * static_cast<size_t>(n_mels));
        const int64_t received = base_ + static_cast<int64_t>(buffer_.size());
        max_ = std::max(max_, analyse_frames(analyser_, next_frame_, end_frame, buffer_, base_, received, signal_length,
                                             out_.data(), 1, static_cast<size_t>(n_mels), threads_));
        sink_(out_.data(), static_cast<size_t>(count));
        next_frame_ = end_frame;
    }
    // Samples before the next frame's are never read again (the reflection at the start is read by
    // frames 0 and 1 only, whose samples start at 0).
    const int64_t keep_from = std::max<int64_t>(0, next_frame_ * kHopLength - kNFft / 2);
    if (keep_from > base_) {
        const int64_t drop = std::min<int64_t>(keep_from - base_, static_cast<int64_t>(buffer_.size()));
        buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
        base_ += drop;
    }
}

std::vector<float> pad_or_trim(std::span<const float> audio, size_t length) {
    std::vector<float> out(length, 0.0f);
    std::copy_n(audio.begin(), std::min(length, audio.size()), out.begin());
    return out;
}

}  // namespace lumaro::whisper
