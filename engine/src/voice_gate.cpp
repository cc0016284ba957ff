#include "voice_gate.h"

#include <algorithm>
#include <cmath>

#include "mel.h"

namespace lumaro::whisper {

bool has_voice(std::span<const float> samples, double threshold_db) {
    const size_t frame = static_cast<size_t>(kVoiceFrameSeconds * kSampleRate);
    // Compared as mean squares, which spares a logarithm per frame.
    const double threshold = std::pow(10.0, threshold_db / 10.0);
    for (size_t begin = 0; begin < samples.size(); begin += frame) {
        const size_t n = std::min(frame, samples.size() - begin);
        double sum = 0.0;
        for (size_t i = begin; i < begin + n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        if (sum / static_cast<double>(n) > threshold) return true;
    }
    return false;
}

}  // namespace lumaro::whisper
