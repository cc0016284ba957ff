#include "voice_gate.h"

#include <algorithm>
#include <cmath>
#include <vector>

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

namespace {

class EnergyGate final : public SpeechDetector {
public:
    explicit EnergyGate(double threshold_db) : threshold_db_(threshold_db) {}

    void push(std::span<const float> samples) override {
        const size_t frame = static_cast<size_t>(kVoiceFrameSeconds * kSampleRate);
        while (!samples.empty()) {
            const size_t n = std::min(frame - pending_.size(), samples.size());
            pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
            samples = samples.subspan(n);
            if (pending_.size() == frame) flush();
        }
    }

    SpeechMap finish() override {
        if (!pending_.empty()) flush();
        return std::move(map_);
    }

private:
    void flush() {
        map_.speech.push_back(has_voice(pending_, threshold_db_) ? 1 : 0);
        pending_.clear();
    }

    double threshold_db_;
    std::vector<float> pending_;
    SpeechMap map_{.frame_seconds = kVoiceFrameSeconds, .speech = {}};
};

}  // namespace

std::unique_ptr<SpeechDetector> energy_gate(double threshold_db) { return std::make_unique<EnergyGate>(threshold_db); }

std::vector<std::pair<int32_t, int32_t>> windows_at_pauses(const SpeechMap& map, int32_t content_frames) {
    constexpr int32_t kWindow = kNFrames;  // 30 s
    constexpr int32_t kMargin = 20;        // 0.2 s kept around speech, for the edges of words
    const double frames_per_flag = map.frame_seconds * kSampleRate / kHopLength;
    // Speech by mel frame, widened by the margin on both sides.
    std::vector<uint8_t> speech(static_cast<size_t>(std::max(content_frames, 0)), 0);
    for (size_t i = 0; i < map.speech.size(); ++i) {
        if (map.speech[i] == 0) continue;
        const auto from = static_cast<int32_t>(std::floor(static_cast<double>(i) * frames_per_flag)) - kMargin;
        const auto to = static_cast<int32_t>(std::ceil(static_cast<double>(i + 1) * frames_per_flag)) + kMargin;
        for (int32_t f = std::max(from, 0); f < std::min(to, content_frames); ++f) speech[static_cast<size_t>(f)] = 1;
    }
    std::vector<std::pair<int32_t, int32_t>> windows;
    int32_t at = 0;
    while (true) {
        while (at < content_frames && speech[static_cast<size_t>(at)] == 0) ++at;
        if (at >= content_frames) break;
        const int32_t limit = std::min(at + kWindow, content_frames);
        int32_t end = limit;
        if (limit < content_frames && speech[static_cast<size_t>(limit)] != 0) {
            // Cut where the latest pause begins, so windows come as full as they can (each is an
            // encoder pass). Speech is widened by the margin, so a pause here is real silence.
            for (int32_t f = limit - 1; f > at; --f)
                if (speech[static_cast<size_t>(f)] == 0 && speech[static_cast<size_t>(f - 1)] != 0) {
                    end = f;
                    break;
                }
        } else {
            // The window runs into a pause or the end: it ends with its speech.
            while (end > at && speech[static_cast<size_t>(end - 1)] == 0) --end;
        }
        windows.emplace_back(at, end);
        at = end;
    }
    return windows;
}

}  // namespace lumaro::whisper
