#pragma once
// The energy gate that keeps live transcription from running the model on a quiet room when the
// voice detector (vad.h) is not there to tell speech from other sound.
#include <span>

namespace lumaro::whisper {

constexpr double kVoiceFrameSeconds = 0.03;

// Whether any 30 ms frame of 16 kHz samples has an RMS level above threshold_db (dBFS, full scale
// 1.0). A frame cut short at the end counts as it is.
bool has_voice(std::span<const float> samples, double threshold_db);

}  // namespace lumaro::whisper
