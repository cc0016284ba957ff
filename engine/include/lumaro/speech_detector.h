#pragma once
// Where a recording has speech, for cutting a long file into windows at its pauses. Any detector
// fits: the engine's energy gate, or a voice activity model fed the same samples.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lumaro::whisper {

// One flag a frame of frame_seconds, from the start of the audio: nonzero where there is speech.
struct SpeechMap {
    double frame_seconds = 0.03;
    std::vector<uint8_t> speech;
};

// Takes the 16 kHz mono samples in [-1, 1] block by block as they are decoded, so a long file is
// never held whole, and gives the map of everything it was handed.
class SpeechDetector {
public:
    virtual ~SpeechDetector() = default;
    virtual void push(std::span<const float> samples) = 0;
    // A frame cut short at the end counts as it is.
    virtual SpeechMap finish() = 0;
};

// Speech where a 30 ms frame's RMS level is above threshold_db (dBFS, full scale 1.0).
std::unique_ptr<SpeechDetector> energy_gate(double threshold_db = -45.0);

}  // namespace lumaro::whisper
