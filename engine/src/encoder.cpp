#include "encoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cancel.h"
#include "kernels.h"

namespace lumaro::whisper {

void EncoderState::release() {
    for (Floats* buffer : {&columns, &x, &h, &q, &k, &v, &attn, &mlp, &weights.buffer}) whisper::release(*buffer);
    std::vector<float>().swap(attention.scores);
}

void encode(const Model& model, std::span<const float> mel, EncoderState& st, ThreadPool& pool,
            std::vector<float>& out) {
    const ModelDims& d = model.dims();
    const EncoderWeights& w = model.encoder();
    const int64_t n_mels = d.n_mels, C = d.n_audio_state, T = d.n_audio_ctx, frames = 2 * T;
    if (mel.size() != static_cast<size_t>(n_mels * frames))
        throw std::invalid_argument("encode: mel has " + std::to_string(mel.size()) + " values; expected " +
                                    std::to_string(n_mels) + " x " + std::to_string(frames));

    // conv1 (kernel 3, padding 1): columns[t][c * 3 + j] = mel[c][t + j - 1]
    st.columns.resize(static_cast<size_t>(frames * n_mels * 3));
    pool.parallel_for(frames, 64, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            float* row = st.columns.data() + t * n_mels * 3;
            for (int64_t c = 0; c < n_mels; ++c) {
                const float* m = mel.data() + c * frames;
                for (int64_t j = 0; j < 3; ++j) {
                    const int64_t src = t + j - 1;
                    row[c * 3 + j] = (src >= 0 && src < frames) ? m[src] : 0.0f;
                }
            }
        }
    });
    Floats& conv1_out = st.mlp;  // (frames, C); the MLP buffer is free until the blocks
    conv1_out.resize(static_cast<size_t>(std::max(frames * C, T * 4 * C)));
    weight_forward(w.conv1, w.conv1_b.data(), st.columns.data(), frames, conv1_out.data(), pool, st.weights,
                   Activation::gelu);

    // conv2 (kernel 3, stride 2, padding 1): columns[t][c * 3 + j] = conv1_out[2t + j - 1][c]
    st.columns.resize(static_cast<size_t>(T * C * 3));
    pool.parallel_for(T, 32, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            float* row = st.columns.data() + t * C * 3;
            for (int64_t j = 0; j < 3; ++j) {
                const int64_t src = 2 * t + j - 1;
                if (src < 0 || src >= frames) {
                    for (int64_t c = 0; c < C; ++c) row[c * 3 + j] = 0.0f;
                    continue;
                }
                const float* in = conv1_out.data() + src * C;
                for (int64_t c = 0; c < C; ++c) row[c * 3 + j] = in[c];
            }
        }
    });
    st.x.resize(static_cast<size_t>(T * C));
    weight_forward(w.conv2, w.conv2_b.data(), st.columns.data(), T, st.x.data(), pool, st.weights, Activation::gelu);
    kernels::add(st.x.data(), w.positional.data(), static_cast<size_t>(T * C));

    st.h.resize(st.x.size());
    st.q.resize(st.x.size());
    st.k.resize(st.x.size());
    st.v.resize(st.x.size());
    st.attn.resize(st.x.size());
    for (const Block& blk : w.blocks) {
        throw_if_cancelled(st.cancel);
        // x = x + attn(attn_ln(x))
        layer_norm_forward(blk.attn_ln, st.x.data(), T, C, st.h.data(), pool);
        linear_forward(blk.attn.query, st.h.data(), T, st.q.data(), pool, st.weights);
        linear_forward(blk.attn.key, st.h.data(), T, st.k.data(), pool, st.weights);
        linear_forward(blk.attn.value, st.h.data(), T, st.v.data(), pool, st.weights);
        attention_forward(st.q.data(), st.k.data(), st.v.data(), T, T, C, d.n_audio_head, false, 0, st.attn.data(),
                          pool, st.attention);
        linear_forward_residual(blk.attn.out, st.attn.data(), T, st.x.data(), pool, st.weights, st.h);
        // x = x + mlp(mlp_ln(x))
        layer_norm_forward(blk.mlp_ln, st.x.data(), T, C, st.h.data(), pool);
        linear_forward(blk.mlp0, st.h.data(), T, st.mlp.data(), pool, st.weights, Activation::gelu);
        linear_forward_residual(blk.mlp2, st.mlp.data(), T, st.x.data(), pool, st.weights, st.h);
    }
    out.resize(st.x.size());
    layer_norm_forward(w.ln_post, st.x.data(), T, C, out.data(), pool);
}

}  // namespace lumaro::whisper
