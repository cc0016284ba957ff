#pragma once
// A whole recording transcribed as the reference transcribe() does: 30-second windows sliced from
// the whole-file log-mel, each decoded with temperature fallback, segments cut at timestamp pairs,
// the window start moved to the last timestamp, and the previous text fed back as a prompt.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/whisper.h"

#include "decoder.h"
#include "decoding.h"
#include "encoder.h"
#include "mel.h"
#include "mel_frames.h"
#include "model.h"
#include "thread_pool.h"
#include "tokenizer.h"

namespace lumaro::whisper {

// Called after every decode() with the prompt it received (tests and diagnostics).
using DecodeObserver = std::function<void(const std::vector<int32_t>& prompt, const DecodingResult& result)>;

// What one transcription mutates: encoder and decoder buffers and the current window.
struct RunState {
    explicit RunState(const ModelDims& dims) : decoder(dims) {}
    EncoderState encoder;
    DecoderState decoder;
    std::vector<float> window, features;
};

// Encodes frames [begin, begin + count) of mel, padded with zeros to a whole window, into state.
void encode_window(const Model& model, const MelFrames& mel, int32_t begin, int32_t count, RunState& state,
                   ThreadPool& pool);

// mel: log_mel_spectrogram(audio, n_mels, padding = 480000 samples), 30 s of padding included, or
// the same frames from a MelStream.
Transcript transcribe(const Model& model, const Tokenizer& tokenizer, const MelFrames& mel,
                      const TranscribeParams& params, RunState& state, ThreadPool& pool,
                      const DecodeObserver& on_decode = {});
Transcript transcribe(const Model& model, const Tokenizer& tokenizer, const Mel& mel, const TranscribeParams& params,
                      RunState& state, ThreadPool& pool, const DecodeObserver& on_decode = {});

}  // namespace lumaro::whisper
