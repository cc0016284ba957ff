#pragma once
// The audio encoder: two convolutions, the sinusoidal positions stored in the checkpoint, the
// residual attention blocks and a final layer norm, as the reference AudioEncoder.
#include <atomic>
#include <span>
#include <vector>

#include "buffers.h"
#include "layers.h"
#include "model.h"
#include "thread_pool.h"

namespace lumaro::whisper {

// The buffers of one encoder run, kept between windows so a long file allocates once.
struct EncoderState {
    // Every activation of a window in one block. Between encode() calls nothing in it is needed, so
    // a decoder may keep the audio's keys and values there (decoder_set_audio's room).
    Floats arena;
    float *columns = nullptr, *mlp = nullptr;  // im2col rows of a convolution; conv1's output, then the MLP's
    float *x = nullptr, *h = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *attn = nullptr;
    WeightScratch weights;
    AttentionScratch attention;
    const std::atomic<bool>* cancel = nullptr;  // checked before each block (cancel.h)
};

// mel: (n_mels, 2 * n_audio_ctx) row-major log-mel frames of one window.
// Returns the audio features (n_audio_ctx, n_audio_state) in out.
void encode(const Model& model, std::span<const float> mel, EncoderState& state, ThreadPool& pool,
            std::vector<float>& out);

}  // namespace lumaro::whisper
