#pragma once
// The text decoder with a self-attention key/value cache, as the reference TextDecoder used through
// its kv_cache hooks: the first call takes the whole prompt, each later call one new token. The
// cross-attention keys and values depend only on the audio and are computed once per window.
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "buffers.h"
#include "layers.h"
#include "model.h"
#include "thread_pool.h"

namespace lumaro::whisper {

// Everything one decoding pass mutates; the model stays untouched.
class DecoderState {
public:
    explicit DecoderState(const ModelDims& dims);

    int32_t n_past() const { return n_past_; }
    // Forget the tokens (the audio's keys and values stay).
    void reset() {
        n_past_ = 0;
        n_batch_ = 1;
    }

    // Word alignment: the cross-attention heads ({layer, head}) whose pre-softmax scores
    // decoder_forward keeps, one (tokens, n_audio_ctx) matrix each in captured_qk.
    std::vector<std::pair<int32_t, int32_t>> capture_heads;
    std::vector<std::vector<float>> captured_qk;
    // Checked before each forward pass, so a stop waits for at most one token (cancel.h).
    const std::atomic<bool>* cancel = nullptr;

private:
    friend void decoder_set_audio(const Model&, DecoderState&, std::span<const float>, ThreadPool&, std::span<float>);
    friend void decoder_forget_audio(DecoderState&);
    friend void decoder_forward(const Model&, DecoderState&, std::span<const int32_t>, std::span<const int32_t>,
                                std::vector<float>&, ThreadPool&);
    friend void decoder_fork(DecoderState&, int32_t);
    friend void decoder_reorder(DecoderState&, std::span<const int32_t>);
    friend void decoder_forward_batch(const Model&, DecoderState&, std::span<const int32_t>, std::vector<float>&,
                                      ThreadPool&);
    friend void decoder_gather(DecoderState&, std::span<DecoderState* const>);
    friend void decoder_keep(DecoderState&, std::span<const int32_t>);
    friend struct DecoderPass;

    int32_t n_past_ = 0;
    bool has_audio_ = false;
    int32_t n_ctx_ = 0, n_state_ = 0, n_batch_ = 1;
    // Per layer: self keys/values (n_batch * n_text_ctx rows of n_state), the rows a sequence writes
    // at [b * n_text_ctx, (b + 1) * n_text_ctx), taking memory only as positions are written; cross
    // keys/values transposed, (n_state, n_audio_ctx), shared by all sequences, in the room
    // decoder_set_audio was lent or in own_cross_.
    std::vector<ReservedFloats> k_self_, v_self_;
    std::vector<float*> k_cross_, v_cross_;
    ReservedFloats own_cross_;
    // Set by decoder_gather: sequence b attends to the audio of audio_of_[b] instead of k_cross_.
    std::vector<const DecoderState*> audio_of_;
    // rows_[b * n_text_ctx + p]: the cache row holding position p of sequence b. A row, once written,
    // never changes until the next prompt, so sequences that share a prefix share its rows and a
    // re-ranking moves indices, not keys and values.
    std::vector<int32_t> rows_;
    // 0 .. n_batch - 1: a batch step's logits rows.
    std::vector<int32_t> all_rows_;
    std::vector<float> x_, h_, q_, k_, v_, attn_, mlp_, row_;
    WeightScratch weights_;
    AttentionScratch attention_;
};

// audio: the encoder output (n_audio_ctx, n_audio_state). Also resets the token cache. The audio's
// keys and values are kept in room as far as it goes (an idle encoder's arena: the two are never
// needed at once, so a transcription holds the larger, not both) and in the state's own memory
// beyond. room must stay untouched until decoder_forget_audio or the next decoder_set_audio.
void decoder_set_audio(const Model& model, DecoderState& state, std::span<const float> audio, ThreadPool& pool,
                       std::span<float> room = {});

// Drops the audio (its keys and values may lie in a room about to be reused): decoding throws until
// the next decoder_set_audio.
void decoder_forget_audio(DecoderState& state);

// Runs tokens at positions n_past .. n_past + size - 1 and appends them to the cache. For each entry
// r of rows (an index into tokens) writes that position's logits to logits, rows.size() x n_vocab.
// Throws std::length_error past n_text_ctx and std::out_of_range for a token outside the vocabulary.
void decoder_forward(const Model& model, DecoderState& state, std::span<const int32_t> tokens,
                     std::span<const int32_t> rows, std::vector<float>& logits, ThreadPool& pool);

// Several sequences decoded side by side (beam search, best-of sampling): after the prompt has run
// through decoder_forward, lets n sequences share its cache.
void decoder_fork(DecoderState& state, int32_t n);

// Sequence i takes the cache of sequence sources[i] (a beam re-ranked onto another's prefix).
// Only row indices move; no key or value is copied.
void decoder_reorder(DecoderState& state, std::span<const int32_t> sources);

// One new token for each slot (tokens.size() == the slot count, all at the same position), as one
// batch: every weight matrix is read once for all of them. logits: (slots, n_vocab).
void decoder_forward_batch(const Model& model, DecoderState& state, std::span<const int32_t> tokens,
                           std::vector<float>& logits, ThreadPool& pool);

// Windows of different audio decoded side by side: each window has had its audio set and its prompt
// run through decoder_forward, all prompts of one length. Sequence b of batch then continues window
// b, through decoder_forward_batch, over that window's cross-attention keys and values (the windows
// must stay as they are while batch uses them). The prompts' keys and values are copied into batch.
void decoder_gather(DecoderState& batch, std::span<DecoderState* const> windows);

// Keeps sequences keep[0], keep[1], ... of a batch, in that order; the others are dropped (a
// window whose text has ended leaves the batch, so later steps no longer compute it).
void decoder_keep(DecoderState& batch, std::span<const int32_t> keep);

}  // namespace lumaro::whisper
