#pragma once
// The energy gate that keeps live transcription from running the model on a quiet room when the
// voice detector (vad.h) is not there to tell speech from other sound.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lumaro/speech_detector.h"

namespace lumaro::whisper {

constexpr double kVoiceFrameSeconds = 0.03;

// Whether any 30 ms frame of 16 kHz samples has an RMS level above threshold_db (dBFS, full scale
// 1.0). A frame cut short at the end counts as it is.
bool has_voice(std::span<const float> samples, double threshold_db);

// Windows of at most 30 s for a batched transcription, as [begin, end) in 10 ms mel frames of the
// content_frames there are: each starts where speech does, ends where its latest pause begins (at
// 30 s when it has none), and stretches without speech lie between windows, not in them.
std::vector<std::pair<int32_t, int32_t>> windows_at_pauses(const SpeechMap& speech, int32_t content_frames);

}  // namespace lumaro::whisper
