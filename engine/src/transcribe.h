#pragma once
// A whole recording transcribed as the reference transcribe() does: 30-second windows sliced from
// the whole-file log-mel, each decoded with temperature fallback, segments cut at timestamp pairs,
// the window start moved to the last timestamp, and the previous text fed back as a prompt.
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lumaro/whisper.h"

#include "alignment.h"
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

// The frames of audio in mel, its 30 s of padding aside; throws when the padding is missing.
int32_t content_frames_of(const MelFrames& mel);

// Sets the cancel flag in state and out.language, which it returns: the language given, English
// for an English-only model, else the one detected on the first window (reported through
// language_detected).
std::string start_transcription(const Model& model, const Tokenizer& tokenizer, const MelFrames& mel,
                                const TranscribeParams& params, RunState& state, ThreadPool& pool, Transcript& out);

// What word alignment needs of the transcription (nothing without word timestamps).
AlignmentInput alignment_input(const Model& model, const Tokenizer& tokenizer, const std::string& language,
                               const TranscribeParams& params);

// How a window is decoded at temperature t, and whether its result is to be tried at the next one.
DecodingOptions window_options(const TranscribeParams& params, const std::string& language, float t,
                               const std::vector<int32_t>& prompt);
std::vector<float> window_temperatures(const TranscribeParams& params);
bool needs_fallback(const DecodingResult& result, const TranscribeParams& params);

// Decodes the window set in state at each of temperatures in turn, until one passes.
DecodingResult decode_ladder(const Model& model, const Tokenizer& tokenizer, DecoderState& state,
                             const TranscribeParams& params, const std::string& language,
                             const std::vector<int32_t>& prompt, const std::vector<float>& temperatures,
                             std::mt19937& rng, ThreadPool& pool, const DecodeObserver& on_decode);
// The same at the temperatures of params from index first on.
DecodingResult decode_from(const Model& model, const Tokenizer& tokenizer, DecoderState& state,
                           const TranscribeParams& params, const std::string& language,
                           const std::vector<int32_t>& prompt, size_t first, std::mt19937& rng, ThreadPool& pool,
                           const DecodeObserver& on_decode);

// A window's segments, cut after each pair of timestamps, and the mel frames it settles: all of
// them, or (unless keep_unfinished, which ends the unfinished text with the window) up to the
// start of an unfinished last segment, where the next window then starts.
struct WindowText {
    std::vector<Segment> segments;
    bool single_timestamp_ending = false;
    int32_t advance = 0;
};
WindowText window_segments(const Tokenizer& tokenizer, const DecodingResult& result, int32_t seek, int32_t segment_size,
                           int32_t input_stride, bool keep_unfinished);

// Whether a window's result is silence, its text not to be kept.
bool is_silence(const DecodingResult& result, const TranscribeParams& params);

// Judges a window's segments with the settled ones before them. Suspects are marked; where they
// loop and the loop guard is on, the window is decoded again through redecode (given the repair's
// temperatures, without a prompt) and cut again through cut, keeping result and text in step.
void guard_window(const Tokenizer& tokenizer, const TranscribeParams& params, const std::vector<Segment>& settled,
                  double content_duration, int32_t segment_size, DecodingResult& result, WindowText& text,
                  const std::function<DecodingResult(const std::vector<float>&)>& redecode,
                  const std::function<WindowText(const DecodingResult&)>& cut);

// Dropped segments stay out of the word timings and the prompt: set_aside_dropped takes them out of
// segments, put_back returns them beside the segment they followed.
struct SetAside {
    size_t position;
    Segment segment;
    bool copies_of_previous;  // a phrase's copies cut from the segment before: its times follow it
};
std::vector<SetAside> set_aside_dropped(std::vector<Segment>& segments);
void put_back(std::vector<Segment>& segments, std::vector<SetAside>& set_aside);

// Marks what only the whole recording shows, and what the window-by-window checks left unmarked.
void mark_whole_recording(std::vector<Segment>& segments, int32_t eot, const std::vector<SpeechSpan>* speech);

// Adds a settled window's segments to out (numbered, within the audio, announced) and the tokens
// of those not dropped to all_tokens.
void settle_segments(std::vector<Segment>& segments, double content_duration, const TranscribeParams& params,
                     std::vector<int32_t>& all_tokens, Transcript& out);

// The end of the last word of a window's segments, else the last segment's end.
std::optional<double> words_end(const std::vector<Segment>& segments);

// Whether params take the batched path: windows cut at pauses, several decoded at a time.
bool batches_windows(const TranscribeParams& params);

// The batched path over windows ([begin, end) mel frames, from windows_at_pauses), each decoded once
// with its temperature fallback, params.batch_size at a time at temperature 0.
Transcript transcribe_windows(const Model& model, const Tokenizer& tokenizer, const MelFrames& mel,
                              const std::vector<std::pair<int32_t, int32_t>>& windows, const TranscribeParams& params,
                              RunState& state, ThreadPool& pool, const DecodeObserver& on_decode = {});

// Frames [begin, begin + count) of mel as one window (n_mels, 3000), padded with zeros.
void read_window(const MelFrames& mel, int32_t begin, int32_t count, std::vector<float>& window);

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
