#include "speech_spans.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "mel.h"
#include "voice_gate.h"

namespace lumaro::whisper {

namespace {

class EnergySpeechFinder final : public SpeechFinder {
public:
    EnergySpeechFinder(double threshold_db, double bridge_seconds)
        : frame_(static_cast<size_t>(kVoiceFrameSeconds * kSampleRate)),
          threshold_db_(threshold_db),
          bridge_(bridge_seconds) {
        pending_.reserve(frame_);
    }

    void push(std::span<const float> samples) override {
        while (!samples.empty()) {
            const size_t take = std::min(frame_ - pending_.size(), samples.size());
            pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
            samples = samples.subspan(take);
            if (pending_.size() == frame_) close_frame();
        }
    }

    std::vector<SpeechSpan> finish() override {
        if (!pending_.empty()) close_frame();
        return std::move(spans_);
    }

private:
    void close_frame() {
        const double start = static_cast<double>(samples_seen_) / kSampleRate;
        samples_seen_ += pending_.size();
        const double end = static_cast<double>(samples_seen_) / kSampleRate;
        if (has_voice(pending_, threshold_db_)) {
            if (!spans_.empty() && start - spans_.back().end <= bridge_)
                spans_.back().end = end;
            else
                spans_.push_back({start, end});
        }
        pending_.clear();
    }

    size_t frame_;
    double threshold_db_;
    double bridge_;
    size_t samples_seen_ = 0;
    std::vector<float> pending_;
    std::vector<SpeechSpan> spans_;
};

}  // namespace

std::unique_ptr<SpeechFinder> energy_speech_finder(double threshold_db, double bridge_seconds) {
    return std::make_unique<EnergySpeechFinder>(threshold_db, bridge_seconds);
}

void VoiceSpeechFinder::push(std::span<const float> samples) {
    samples_ += samples.size();
    std::ranges::copy(stream_.push(samples), std::back_inserter(probabilities_));
}

std::vector<SpeechSpan> VoiceSpeechFinder::finish() {
    std::ranges::copy(stream_.finish(), std::back_inserter(probabilities_));
    return speech_spans_of(probabilities_, seconds());
}

std::unique_ptr<SpeechFinder> default_speech_finder(const VoiceDetector* detector) {
    if (detector != nullptr) return std::make_unique<VoiceSpeechFinder>(*detector);
    return energy_speech_finder();
}

std::vector<SpeechSpan> find_speech(SpeechFinder& finder, std::span<const float> samples) {
    finder.push(samples);
    return finder.finish();
}

}  // namespace lumaro::whisper
