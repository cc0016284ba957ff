#pragma once
// One 30-second window decoded as the reference decode() does with a greedy decoder: the initial
// tokens (previous-text prompt, start-of-transcript sequence), the logit filters (blank and token
// suppression, timestamp rules), sampling at a temperature, and the scores transcribe() uses to
// decide on a fallback: avg_logprob, no_speech_prob and compression_ratio.
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "decoder.h"
#include "model.h"
#include "thread_pool.h"
#include "tokenizer.h"

namespace lumaro::whisper {

struct DecodingOptions {
    std::string task = "transcribe";                    // "transcribe" or "translate"
    std::optional<std::string> language;                // nullopt: detect from the audio (multilingual models)
    float temperature = 0.0f;                           // 0: greedy (argmax); above: sample from softmax(logits / T)
    int32_t sample_len = 0;                             // most tokens to sample; 0: n_text_ctx / 2
    std::vector<int32_t> prompt;                        // previous text; empty: no <|startofprev|> block
    bool suppress_blank = true;                         // no space or end-of-text as the first sampled token
    bool without_timestamps = false;                    // <|notimestamps|> and no timestamp rules
    std::optional<float> max_initial_timestamp = 1.0f;  // seconds; the first timestamp may not be later
    std::optional<int32_t> beam_size;                   // beam search (temperature 0 only); unset: greedy
    std::optional<double> patience;                     // finished sequences wanted: round(beam_size * patience)
    std::optional<double> length_penalty;               // unset: rank by sum / length
    std::optional<int32_t> best_of;                     // independent samples at temperature > 0, the best ranked kept
};

struct DecodingResult {
    std::string language;
    std::vector<int32_t> initial_tokens;  // the context before the first sampled token
    std::vector<int32_t> tokens;          // sampled, end-of-text excluded
    std::string text;                     // tokens decoded, timestamps dropped, white space stripped
    double avg_logprob = 0.0;             // sum of the sampled tokens' log-probabilities / (count + 1)
    double no_speech_prob = 0.0;          // P(<|nospeech|>) at the start-of-transcript position
    double compression_ratio = 0.0;       // of text, bytes / zlib-compressed bytes
    float temperature = 0.0f;
};

struct LanguageDetection {
    int32_t token = 0;
    std::string code;
    std::vector<std::pair<std::string, double>> probs;  // in language-token order
};

// The token ids the reference suppresses by default ("-1" expanded plus the task and context tokens).
std::vector<int32_t> default_suppress_tokens(const Tokenizer& tokenizer);

// len(utf8) / len(zlib.compress(utf8)) at zlib's default level.
double compression_ratio(std::string_view text);

// Python's str.strip() for the white space a decoded text can carry.
std::string strip(std::string_view text);

// The logit filters, applied in the reference's order to the logits of the next position.
// tokens: the whole context so far; sample_begin: where the sampled tokens start in it.
struct LogitFilters {
    const Tokenizer* tokenizer = nullptr;
    int32_t sample_begin = 0;
    bool suppress_blank = true;
    std::vector<int32_t> suppress_tokens;
    bool timestamps = true;
    std::optional<int32_t> max_initial_timestamp_index;
    void apply(std::span<float> logits, std::span<const int32_t> tokens) const;
};

// Needs the window's audio set in state (decoder_set_audio); leaves the token cache dirty.
LanguageDetection detect_language(const Model& model, const Tokenizer& tokenizer, DecoderState& state,
                                  ThreadPool& pool);

// A window's context before its first sampled token and the filters of its steps, as decode() sets
// them up (detected_token: the language token decode() detected when options.language is unset).
struct DecodingSetup {
    std::vector<int32_t> tokens;
    int32_t sot_index = 0, sample_begin = 0, sample_len = 0;
    LogitFilters filters;
};
DecodingSetup setup_decoding(const ModelDims& dims, const Tokenizer& tokenizer, const DecodingOptions& options,
                             std::optional<int32_t> detected_token = std::nullopt);

// Decodes the window whose audio is set in state. rng drives sampling when temperature > 0.
DecodingResult decode(const Model& model, const Tokenizer& tokenizer, DecoderState& state,
                      const DecodingOptions& options, std::mt19937& rng, ThreadPool& pool);

// Greedy decoding of several windows side by side, each as decode() would decode it alone: every
// window's audio is set in its state, and after its prompt the windows step as one batch in
// batch (decoder_gather), a window leaving it when its text ends. options: a language, temperature
// 0, no beams. Returns one result a window, in order.
std::vector<DecodingResult> decode_windows(const Model& model, const Tokenizer& tokenizer,
                                           std::span<DecoderState* const> windows, DecoderState& batch,
                                           const DecodingOptions& options, ThreadPool& pool);

}  // namespace lumaro::whisper
