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

// The buffers of one encoder run, kept between windows until release().
struct EncoderState {
    Floats columns;  // im2col rows of a convolution
    Floats x, h, q, k, v, attn, mlp;
    WeightScratch weights;
    AttentionScratch attention;
    const std::atomic<bool>* cancel = nullptr;  // checked before each block (cancel.h)

    // Gives the buffers' memory back: a window's decoding needs none of it.
    void release();
};

// mel: (n_mels, 2 * n_audio_ctx) row-major log-mel frames of one window.
// Returns the audio features (n_audio_ctx, n_audio_state) in out.
void encode(const Model& model, std::span<const float> mel, EncoderState& state, ThreadPool& pool,
            std::vector<float>& out);

}  // namespace lumaro::whisper
