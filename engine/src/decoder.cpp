#include "decoder.h"

#include <stdexcept>
#include <string>

#include "kernels.h"

namespace lumaro::whisper {

DecoderState::DecoderState(const ModelDims& d) {
  const size_t layers = static_cast<size_t>(d.n_text_layer);
  const size_t self_size = static_cast<size_t>(d.n_text_ctx) * d.n_text_state;
  const size_t cross_size = static_cast<size_t>(d.n_audio_ctx) * d.n_text_state;
  k_self_.assign(layers, std::vector<float>(self_size));
  v_self_.assign(layers, std::vector<float>(self_size));
  k_cross_.assign(layers, std::vector<float>(cross_size));
  v_cross_.assign(layers, std::vector<float>(cross_size));
}

void decoder_set_audio(const Model& model, DecoderState& st, std::span<const float> audio, ThreadPool& pool) {
  const ModelDims& d = model.dims();
  const int64_t T = d.n_audio_ctx, C = d.n_text_state;
  if (audio.size() != static_cast<size_t>(T * C))
    throw std::invalid_argument("decoder: audio features have " + std::to_string(audio.size()) + " values; expected " +
                                std::to_string(T) + " x " + std::to_string(C));
  const auto& blocks = model.decoder().blocks;
  for (size_t l = 0; l < blocks.size(); ++l) {
    const Linear& k = blocks[l].cross_attn.key;
    const Linear& v = blocks[l].cross_attn.value;
    weight_forward_transposed(k.w, k.b.empty() ? nullptr : k.b.data(), audio.data(), T, st.k_cross_[l].data(), pool,
                              st.weights_);
    weight_forward_transposed(v.w, v.b.empty() ? nullptr : v.b.data(), audio.data(), T, st.v_cross_[l].data(), pool,
                              st.weights_);
  }
  st.has_audio_ = true;
  st.n_past_ = 0;
}

void decoder_forward(const Model& model, DecoderState& st, std::span<const int32_t> tokens,
                     std::span<const int32_t> rows, std::vector<float>& logits, ThreadPool& pool) {
  const ModelDims& d = model.dims();
  const DecoderWeights& w = model.decoder();
  const int64_t n = static_cast<int64_t>(tokens.size()), C = d.n_text_state, pos0 = st.n_past_;
  if (!st.has_audio_) throw std::logic_error("decoder: no audio features set");
  if (pos0 + n > d.n_text_ctx)
    throw std::length_error("decoder: " + std::to_string(pos0 + n) + " tokens exceed the context of " +
                            std::to_string(d.n_text_ctx));
  for (int32_t t : tokens)
    if (t < 0 || t >= d.n_vocab)
      throw std::out_of_range("decoder: token " + std::to_string(t) + " is outside the vocabulary of " +
                              std::to_string(d.n_vocab));
  for (int32_t r : rows)
    if (r < 0 || r >= n) throw std::out_of_range("decoder: logits row " + std::to_string(r) + " is not a new position");

  // x = token_embedding[tokens] + positional_embedding[pos0 : pos0 + n]
  st.x_.resize(static_cast<size_t>(n * C));
  for (int64_t i = 0; i < n; ++i) {
    float* xi = st.x_.data() + i * C;
    const Weight& emb = w.token_embedding;
    if (emb.dtype == DType::f16) {
      kernels::f16_to_f32(emb.f16() + tokens[i] * C, xi, static_cast<size_t>(C));
    } else {
      std::copy_n(emb.f32() + tokens[i] * C, C, xi);
    }
    kernels::add(xi, w.positional.data() + (pos0 + i) * C, static_cast<size_t>(C));
  }
  st.h_.resize(st.x_.size());
  st.q_.resize(st.x_.size());
  st.attn_.resize(st.x_.size());
  st.mlp_.resize(static_cast<size_t>(n * 4 * C));

  for (size_t l = 0; l < w.blocks.size(); ++l) {
    const Block& blk = w.blocks[l];
    float* k_self = st.k_self_[l].data();
    float* v_self = st.v_self_[l].data();
    // Self-attention: new keys/values go straight into the cache at their positions.
    layer_norm_forward(blk.attn_ln, st.x_.data(), n, C, st.h_.data(), pool);
    linear_forward(blk.attn.query, st.h_.data(), n, st.q_.data(), pool, st.weights_);
    linear_forward(blk.attn.key, st.h_.data(), n, k_self + pos0 * C, pool, st.weights_);
    linear_forward(blk.attn.value, st.h_.data(), n, v_self + pos0 * C, pool, st.weights_);
    attention_forward(st.q_.data(), k_self, v_self, n, pos0 + n, C, d.n_text_head, true, pos0, st.attn_.data(), pool,
                      st.attention_);
    linear_forward(blk.attn.out, st.attn_.data(), n, st.h_.data(), pool, st.weights_);
    kernels::add(st.x_.data(), st.h_.data(), st.x_.size());
    // Cross-attention over the window's audio.
    layer_norm_forward(blk.cross_attn_ln, st.x_.data(), n, C, st.h_.data(), pool);
    linear_forward(blk.cross_attn.query, st.h_.data(), n, st.q_.data(), pool, st.weights_);
    attention_forward_transposed(st.q_.data(), st.k_cross_[l].data(), st.v_cross_[l].data(), n, d.n_audio_ctx, C,
                                 d.n_text_head, st.attn_.data(), pool, st.attention_);
    linear_forward(blk.cross_attn.out, st.attn_.data(), n, st.h_.data(), pool, st.weights_);
    kernels::add(st.x_.data(), st.h_.data(), st.x_.size());
    // MLP
    layer_norm_forward(blk.mlp_ln, st.x_.data(), n, C, st.h_.data(), pool);
    linear_forward(blk.mlp0, st.h_.data(), n, st.mlp_.data(), pool, st.weights_);
    pool.parallel_for(n * 4 * C, 4096, [&](int64_t b, int64_t e) { kernels::gelu(st.mlp_.data() + b, static_cast<size_t>(e - b)); });
    linear_forward(blk.mlp2, st.mlp_.data(), n, st.h_.data(), pool, st.weights_);
    kernels::add(st.x_.data(), st.h_.data(), st.x_.size());
  }
  st.n_past_ = static_cast<int32_t>(pos0 + n);

  // logits = ln(x) @ token_embedding^T, only for the rows asked for.
  const int64_t V = d.n_vocab;
  logits.resize(rows.size() * static_cast<size_t>(V));
  st.row_.resize(static_cast<size_t>(C));
  for (size_t r = 0; r < rows.size(); ++r) {
    kernels::layer_norm(st.x_.data() + rows[r] * C, C, 0, 1, w.ln.gamma.data(), w.ln.beta.data(), st.row_.data());
    weight_forward(w.token_embedding, nullptr, st.row_.data(), 1, logits.data() + r * V, pool, st.weights_);
  }
}

}  // namespace lumaro::whisper
