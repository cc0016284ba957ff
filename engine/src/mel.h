#pragma once
// The log-mel spectrogram the Whisper encoder takes, computed as the reference does: STFT with a
// periodic Hann window (n_fft 400, hop 160), centred with reflect padding, last frame dropped,
// power spectrum, Slaney mel filterbank, log10 clamped at 1e-10, floored at (max - 8), then
// (x + 4) / 4.
#include <cstddef>
#include <span>
#include <vector>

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

// Zero-pads or cuts audio to exactly `length` samples.
std::vector<float> pad_or_trim(std::span<const float> audio, size_t length = kNSamples);

}  // namespace lumaro::whisper
