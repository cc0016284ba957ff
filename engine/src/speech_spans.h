#pragma once
// Where a recording holds speech, found block by block as its audio is decoded, so that a file
// is never held whole. The finder is an interface: the trained voice detector when its model is
// at hand, the energy gate of live mode otherwise.
#include <memory>
#include <span>
#include <vector>

#include "lumaro/whisper.h"
#include "mel.h"
#include "vad.h"

namespace lumaro::whisper {

class SpeechFinder {
public:
    virtual ~SpeechFinder() = default;
    // The next 16 kHz mono samples of the recording.
    virtual void push(std::span<const float> samples) = 0;
    // The spans heard, in order and apart; the finder is spent afterwards.
    virtual std::vector<SpeechSpan> finish() = 0;
};

// Energy: 30 ms frames above threshold_db (dBFS) are speech; pauses shorter than bridge_seconds
// between them are kept inside the span, as between words.
std::unique_ptr<SpeechFinder> energy_speech_finder(double threshold_db = -45.0, double bridge_seconds = 0.3);

// The voice detector's spans (vad.h). Its frame probabilities stay readable after finish(), so
// that the pass that finds the speech also decides what a transcription skips.
class VoiceSpeechFinder final : public SpeechFinder {
public:
    explicit VoiceSpeechFinder(const VoiceDetector& detector) : stream_(detector) {}
    void push(std::span<const float> samples) override;
    std::vector<SpeechSpan> finish() override;
    const std::vector<float>& probabilities() const { return probabilities_; }
    double seconds() const { return static_cast<double>(samples_) / kSampleRate; }

private:
    VoiceStream stream_;
    std::vector<float> probabilities_;
    size_t samples_ = 0;
};

// The finder the engine marks text decoded over silence by: the detector when one is given (its
// model file was found), else the energy gate, whose loud noise counts as speech.
std::unique_ptr<SpeechFinder> default_speech_finder(const VoiceDetector* detector = nullptr);

// The spans of samples held whole.
std::vector<SpeechSpan> find_speech(SpeechFinder& finder, std::span<const float> samples);

}  // namespace lumaro::whisper
