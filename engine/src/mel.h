#pragma once
// The log-mel spectrogram the Whisper encoder takes, computed as the reference does: STFT with a
// periodic Hann window (n_fft 400, hop 160), centred with reflect padding, last frame dropped,
// power spectrum, Slaney mel filterbank, log10 clamped at 1e-10, floored at (max - 8), then
// (x + 4) / 4.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "fft.h"

namespace lumaro::whisper {

constexpr int kSampleRate = 16000;
constexpr int kNFft = 400;
constexpr int kHopLength = 160;
constexpr int kChunkSeconds = 30;
constexpr int kNSamples = kChunkSeconds * kSampleRate;  // 480000 samples in a 30-second window
constexpr int kNFrames = kNSamples / kHopLength;        // 3000 frames in a window
constexpr int kNFreqs = kNFft / 2 + 1;                  // 201

// (n_mels, 201) row-major: librosa's filters.mel(sr=16000, n_fft=400, n_mels) with Slaney scale
// and area normalisation, computed in double and rounded to float.
std::vector<float> mel_filters(int n_mels);

struct Mel {
    int n_mels = 0;
    int n_frames = 0;
    std::vector<float> data;  // (n_mels, n_frames) row-major
};

// padding_samples zeros are appended before the STFT (the reference passes 480000 when it slices
// windows from a whole file). Frames are split across `threads` threads.
Mel log_mel_spectrogram(std::span<const float> audio, int n_mels, int padding_samples, int threads = 2);

// The log10 mel of single STFT frames, before the whole-file floor and scaling. Both the whole-file
// and the chunked spectrogram go through it, so a frame comes out the same bits either way.
class MelFrameAnalyser {
public:
    explicit MelFrameAnalyser(int n_mels);
    int n_mels() const { return n_mels_; }

    struct Scratch {  // one per thread
        std::vector<double> frame, power;
        std::vector<std::complex<double>> spectrum, fft;
    };
    // samples: the kNFft samples of the padded signal under the frame. Writes bin m to
    // out[m * stride] and returns the largest value written.
    float analyse(const float* samples, float* out, size_t stride, Scratch& scratch) const;

private:
    struct SparseFilter {  // the non-zero span of a filter: ~2 multiplications per bin, not n_mels
        int first = 0;
        std::vector<float> weights;
    };
    int n_mels_;
    std::vector<SparseFilter> filters_;
    RealFft fft_;
    std::vector<double> window_;
};

// Where sample i of a signal of n samples is read from under torch.stft's reflect padding: the edge
// sample is not repeated, and signals shorter than the pad fold again.
inline int64_t reflect_index(int64_t i, int64_t n) {
    if (n == 1) return 0;
    const int64_t period = 2 * (n - 1);
    int64_t j = i % period;
    if (j < 0) j += period;
    return j >= n ? period - j : j;
}

// The spectrogram of a signal that arrives in pieces: frames are computed as soon as the samples
// under them (and, at the start, under their reflection) have come, and handed on in order,
// frame-major (n_mels values a frame), as log10 values before the floor. Joined with finish(), they
// are exactly log_mel_spectrogram()'s frames before its floor; max() is what that floor is taken from.
class MelStream {
public:
    using Sink = std::function<void(const float* frames, size_t count)>;
    MelStream(int n_mels, int padding_samples, int threads, Sink sink);
    void push(std::span<const float> samples);
    // The padding and the reflection at the end: the last frames.
    void finish();
    float max() const { return max_; }
    int64_t frames_done() const { return next_frame_; }

private:
    void emit(int64_t end_frame, int64_t signal_length);

    MelFrameAnalyser analyser_;
    int padding_;
    int threads_;
    Sink sink_;
    std::vector<float> buffer_;  // the samples from index base_ on
    int64_t base_ = 0;
    int64_t next_frame_ = 0;
    bool finished_ = false;
    float max_;
    std::vector<float> out_;
};

// Zero-pads or cuts audio to exactly `length` samples.
std::vector<float> pad_or_trim(std::span<const float> audio, size_t length = kNSamples);

}  // namespace lumaro::whisper
