#include "encoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cancel.h"
#include "kernels.h"

namespace lumaro::whisper {

namespace {

// Carves the state's buffers out of its arena, which grows only when a model needs more.
void lay_out(EncoderState& st, int64_t n_mels, int64_t C, int64_t T) {
    const int64_t frames = 2 * T, columns = std::max(frames * n_mels * 3, T * C * 3),
                  mlp = std::max(frames * C, T * 4 * C);
    const auto total = static_cast<size_t>(columns + mlp + 6 * T * C);
    if (st.arena.size() < total) st.arena.resize(total);
    float* p = st.arena.data();
    const auto take = [&p](int64_t n) { return std::exchange(p, p + n); };
    st.columns = take(columns);
    st.mlp = take(mlp);
    for (float** buffer : {&st.x, &st.h, &st.q, &st.k, &st.v, &st.attn}) *buffer = take(T * C);
}

}  // namespace

void encode(const Model& model, std::span<const float> mel, EncoderState& st, ThreadPool& pool,
            std::vector<float>& out) {
    const ModelDims& d = model.dims();
    const EncoderWeights& w = model.encoder();
    const int64_t n_mels = d.n_mels, C = d.n_audio_state, T = d.n_audio_ctx, frames = 2 * T;
    if (mel.size() != static_cast<size_t>(n_mels * frames))
        throw std::invalid_argument("encode: mel has " + std::to_string(mel.size()) + " values; expected " +
                                    std::to_string(n_mels) + " x " + std::to_string(frames));

    lay_out(st, n_mels, C, T);
    // conv1 (kernel 3, padding 1): columns[t][c * 3 + j] = mel[c][t + j - 1]
    pool.parallel_for(frames, 64, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            float* row = st.columns + t * n_mels * 3;
            for (int64_t c = 0; c < n_mels; ++c) {
                const float* m = mel.data() + c * frames;
                for (int64_t j = 0; j < 3; ++j) {
                    const int64_t src = t + j - 1;
                    row[c * 3 + j] = (src >= 0 && src < frames) ? m[src] : 0.0f;
                }
            }
        }
    });
    float* conv1_out = st.mlp;  // (frames, C); the MLP buffer is free until the blocks
    weight_forward(w.conv1, w.conv1_b.data(), st.columns, frames, conv1_out, pool, st.weights, Activation::gelu);

    // conv2 (kernel 3, stride 2, padding 1): columns[t][c * 3 + j] = conv1_out[2t + j - 1][c]
    pool.parallel_for(T, 32, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            float* row = st.columns + t * C * 3;
            for (int64_t j = 0; j < 3; ++j) {
                const int64_t src = 2 * t + j - 1;
                if (src < 0 || src >= frames) {
                    for (int64_t c = 0; c < C; ++c) row[c * 3 + j] = 0.0f;
                    continue;
                }
                const float* in = conv1_out + src * C;
                for (int64_t c = 0; c < C; ++c) row[c * 3 + j] = in[c];
            }
        }
    });
    weight_forward(w.conv2, w.conv2_b.data(), st.columns, T, st.x, pool, st.weights, Activation::gelu);
    kernels::add(st.x, w.positional.data(), static_cast<size_t>(T * C));

    for (const Block& blk : w.blocks) {
        throw_if_cancelled(st.cancel);
        // x = x + attn(attn_ln(x))
        layer_norm_forward(blk.attn_ln, st.x, T, C, st.h, pool);
        linear_forward(blk.attn.query, st.h, T, st.q, pool, st.weights);
        linear_forward(blk.attn.key, st.h, T, st.k, pool, st.weights);
        linear_forward(blk.attn.value, st.h, T, st.v, pool, st.weights);
        attention_forward(st.q, st.k, st.v, T, T, C, d.n_audio_head, false, 0, st.attn, pool, st.attention);
        linear_forward_residual(blk.attn.out, st.attn, T, st.x, pool, st.weights, st.h);
        // x = x + mlp(mlp_ln(x))
        layer_norm_forward(blk.mlp_ln, st.x, T, C, st.h, pool);
        linear_forward(blk.mlp0, st.h, T, st.mlp, pool, st.weights, Activation::gelu);
        linear_forward_residual(blk.mlp2, st.mlp, T, st.x, pool, st.weights, st.h);
    }
    out.resize(static_cast<size_t>(T * C));
    layer_norm_forward(w.ln_post, st.x, T, C, out.data(), pool);
}

}  // namespace lumaro::whisper
