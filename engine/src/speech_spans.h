#pragma once
// Where a recording holds speech, found block by block as its audio is decoded, so that a file
// is never held whole. The finder is an interface: today's is the energy gate of live mode; a
// trained voice detector takes its place without its callers changing.
#include <memory>
#include <span>
#include <vector>

#include "lumaro/whisper.h"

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

// The detector the engine uses to mark text decoded over silence.
std::unique_ptr<SpeechFinder> default_speech_finder();

// The spans of samples held whole.
std::vector<SpeechSpan> find_speech(SpeechFinder& finder, std::span<const float> samples);

}  // namespace lumaro::whisper
