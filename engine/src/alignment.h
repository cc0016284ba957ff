#pragma once
// Word timings as the reference computes them: the cross-attention of the alignment heads over a
// window's text, standardised and median-filtered, aligned to the audio by dynamic time warping;
// then words are cut from the tokens, punctuation is merged, and the segments' times follow them.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lumaro/whisper.h"

#include "decoder.h"
#include "model.h"
#include "thread_pool.h"
#include "tokenizer.h"

namespace lumaro::whisper {

struct WordTiming {
    std::string word;
    std::vector<int32_t> tokens;
    double start = 0.0, end = 0.0;
    double probability = 0.0;
};

// The reference's default heads: every head of the last half of the decoder layers.
std::vector<std::pair<int32_t, int32_t>> default_alignment_heads(const ModelDims& dims);

// The heads of an official model from its table entry ("layer:head" separated by spaces); throws
// std::invalid_argument for an entry that is malformed or outside the model's layers and heads.
std::vector<std::pair<int32_t, int32_t>> parse_alignment_heads(std::string_view text, const ModelDims& dims);

// Path of the dynamic time warping over a cost matrix (rows, cols), row-major: the row and column
// index of each step, as the reference's dtw() returns them.
std::pair<std::vector<int32_t>, std::vector<int32_t>> dtw(std::span<const double> cost, int64_t rows, int64_t cols);

// The reference's median filter along rows of x (rows, cols), reflect padding; no change when
// cols <= width / 2.
void median_filter(std::vector<float>& x, int64_t rows, int64_t cols, int width);

// Words and their tokens: split at whole unicode characters for languages written without spaces,
// else also at spaces and punctuation.
std::pair<std::vector<std::string>, std::vector<std::vector<int32_t>>> split_to_word_tokens(
    const Tokenizer& tokenizer, std::span<const int32_t> tokens, std::string_view language);

// Merges punctuation words into their neighbours in place (emptied words stay, with no tokens).
void merge_punctuations(std::vector<WordTiming>& alignment, std::string_view prepended, std::string_view appended);

// Python's round(x, 2).
double round2(double x);

struct AlignmentInput {
    std::vector<int32_t> sot_sequence;  // with the language and task of the transcription
    std::string language;
    std::vector<std::pair<int32_t, int32_t>> heads;
    int32_t num_frames = 0;  // mel frames of audio in the window
};

// Needs the window's audio set in state. Returns no words for no text.
std::vector<WordTiming> find_alignment(const Model& model, const Tokenizer& tokenizer, DecoderState& state,
                                       std::span<const int32_t> text_tokens, const AlignmentInput& input,
                                       ThreadPool& pool);

// Gives each of a window's segments its words and moves its start and end to them.
// last_speech_timestamp is the end of the speech before the window.
void add_word_timestamps(std::vector<Segment>& segments, const Model& model, const Tokenizer& tokenizer,
                         DecoderState& state, const AlignmentInput& input, const std::string& prepend_punctuations,
                         const std::string& append_punctuations, double last_speech_timestamp, ThreadPool& pool);

}  // namespace lumaro::whisper
