#include "decoder.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "blas.h"
#include "cancel.h"
#include "kernels.h"

namespace lumaro::whisper {

DecoderState::DecoderState(const ModelDims& d) : n_ctx_(d.n_text_ctx), n_state_(d.n_text_state) {
    const size_t layers = static_cast<size_t>(d.n_text_layer);
    const size_t self_size = static_cast<size_t>(d.n_text_ctx) * d.n_text_state;
    for (size_t l = 0; l < layers; ++l) {
        k_self_.emplace_back(self_size);
        v_self_.emplace_back(self_size);
    }
    k_cross_.assign(layers, nullptr);
    v_cross_.assign(layers, nullptr);
}

namespace {

// The output projection of n normalised rows. The embedding is read once for all of them: a row at
// a time for half precision, whatever n (widening 51865 rows to fp32 would cost more than it saves).
void output_logits(const Model& model, const float* x, int64_t n, std::vector<float>& logits, ThreadPool& pool,
                   WeightScratch& scratch) {
    const Weight& emb = model.decoder().token_embedding;
    const int64_t V = emb.rows, C = emb.cols;
    logits.resize(static_cast<size_t>(n * V));
    if (emb.packed) return weight_forward(emb, nullptr, x, n, logits.data(), pool, scratch);
    if (emb.dtype == DType::f16 && n > 1) {
        pool.parallel_for(V, 64, [&](int64_t b, int64_t e) {
            kernels::matmul_f16_rows(emb.f16(), C, b, e, x, n, nullptr, logits.data(), V);
        });
        return;
    }
    for (int64_t r = 0; r < n; ++r) weight_forward(emb, nullptr, x + r * C, 1, logits.data() + r * V, pool, scratch);
}

// Keeps the pre-softmax cross-attention scores of the captured heads of layer l, from the queries
// in st.q_: (q . k) / sqrt(d_head), which is the reference's (q d^-1/4) . (k d^-1/4).
void capture_cross_scores(const ModelDims& d, DecoderState& st, int32_t l, const float* q, const float* kt, int64_t n,
                          ThreadPool& pool);

}  // namespace

void decoder_set_audio(const Model& model, DecoderState& st, std::span<const float> audio, ThreadPool& pool,
                       std::span<float> room) {
    const ModelDims& d = model.dims();
    const int64_t T = d.n_audio_ctx, C = d.n_text_state;
    if (audio.size() != static_cast<size_t>(T * C))
        throw std::invalid_argument("decoder: audio features have " + std::to_string(audio.size()) +
                                    " values; expected " + std::to_string(T) + " x " + std::to_string(C));
    const auto& blocks = model.decoder().blocks;
    // Each layer's keys and values in the room as far as it goes, the rest in memory of our own.
    const size_t slot = audio.size(), slots = 2 * blocks.size(), lent = std::min(slots, room.size() / slot);
    if (st.own_cross_.size() < (slots - lent) * slot) st.own_cross_ = ReservedFloats((slots - lent) * slot, true);
    for (size_t i = 0; i < slots; ++i)
        (i % 2 == 0 ? st.k_cross_ : st.v_cross_)[i / 2] =
            i < lent ? room.data() + i * slot : st.own_cross_.data() + (i - lent) * slot;
    for (size_t l = 0; l < blocks.size(); ++l) {
        const Linear& k = blocks[l].cross_attn.key;
        const Linear& v = blocks[l].cross_attn.value;
        weight_forward_transposed(k.w, k.b.empty() ? nullptr : k.b.data(), audio.data(), T, st.k_cross_[l], pool,
                                  st.weights_);
        weight_forward_transposed(v.w, v.b.empty() ? nullptr : v.b.data(), audio.data(), T, st.v_cross_[l], pool,
                                  st.weights_);
    }
    st.has_audio_ = true;
    st.n_past_ = 0;
    st.audio_of_.clear();
}

void decoder_forget_audio(DecoderState& st) {
    st.audio_of_.clear();
    std::fill(st.k_cross_.begin(), st.k_cross_.end(), nullptr);
    std::fill(st.v_cross_.begin(), st.v_cross_.end(), nullptr);
    st.has_audio_ = false;
}

namespace {

// Every token must index the embedding table.
void check_tokens(std::span<const int32_t> tokens, int64_t n_vocab) {
    for (int32_t t : tokens)
        if (t < 0 || t >= n_vocab)
            throw std::out_of_range("decoder: token " + std::to_string(t) + " is outside the vocabulary of " +
                                    std::to_string(n_vocab));
}

// x[i] = token_embedding[tokens[i]] + positional_embedding[pos0 + i * step]
void embed_tokens(const DecoderWeights& w, std::span<const int32_t> tokens, int64_t C, int64_t pos0, int64_t step,
                  std::vector<float>& x) {
    const int64_t n = static_cast<int64_t>(tokens.size());
    x.resize(static_cast<size_t>(n * C));
    const Weight& emb = w.token_embedding;
    for (int64_t i = 0; i < n; ++i) {
        float* xi = x.data() + i * C;
        if (emb.packed) {
            kernels::unpack_row(*emb.packed, tokens[i], xi);
        } else if (emb.dtype == DType::f16) {
            kernels::f16_to_f32(emb.f16() + tokens[i] * C, xi, static_cast<size_t>(C));
        } else {
            std::copy_n(emb.f32() + tokens[i] * C, C, xi);
        }
        kernels::add(xi, w.positional.data() + (pos0 + i * step) * C, static_cast<size_t>(C));
    }
}

// x += mlp2(gelu(mlp0(mlp_ln(x)))) over n rows; h and mlp are scratch.
void mlp_residual(const Block& blk, std::vector<float>& x, std::vector<float>& h, std::vector<float>& mlp,
                  WeightScratch& weights, int64_t n, int64_t C, ThreadPool& pool) {
    layer_norm_forward(blk.mlp_ln, x.data(), n, C, h.data(), pool);
    linear_forward(blk.mlp0, h.data(), n, mlp.data(), pool, weights);
    pool.parallel_for(n * 4 * C, 4096,
                      [&](int64_t b, int64_t e) { kernels::gelu(mlp.data() + b, static_cast<size_t>(e - b)); });
    linear_forward(blk.mlp2, mlp.data(), n, h.data(), pool, weights);
    kernels::add(x.data(), h.data(), x.size());
}

}  // namespace

// The decoder's passes over the rows of st.x_, for decoder_forward and decoder_forward_batch alike.
struct DecoderPass {
    // Where a pass's self-attention finds its keys and values.
    enum class SelfRows {
        // The prompt's cache: row i of the pass is position pos + i of the one sequence, its key and
        // value written at that row, and it sees the rows up to its own.
        prompt,
        // The beams' row tables: row i of the pass is sequence i at position pos, its key and value
        // written at its own row i * n_text_ctx + pos, and it sees positions [0, pos] through its table.
        beams,
    };

    // Decoder block l over the n rows of st.x_, in place.
    static void block(const Model& model, DecoderState& st, size_t l, int64_t n, int64_t pos, SelfRows self,
                      ThreadPool& pool) {
        const ModelDims& d = model.dims();
        const Block& blk = model.decoder().blocks[l];
        const int64_t C = d.n_text_state, H = d.n_text_head, dh = C / H;
        const size_t size = static_cast<size_t>(n * C);
        for (auto* v : {&st.h_, &st.q_, &st.attn_}) v->resize(size);
        st.mlp_.resize(4 * size);
        float* k_self = st.k_self_[l].data();
        float* v_self = st.v_self_[l].data();

        layer_norm_forward(blk.attn_ln, st.x_.data(), n, C, st.h_.data(), pool);
        if (self == SelfRows::prompt) {
            // New keys/values go straight into the cache at their positions.
            linear_forward_each({{&blk.attn.query, st.q_.data()},
                                 {&blk.attn.key, k_self + pos * C},
                                 {&blk.attn.value, v_self + pos * C}},
                                st.h_.data(), n, pool, st.weights_);
            attention_forward(st.q_.data(), k_self, v_self, n, pos + n, C, H, true, pos, st.attn_.data(), pool,
                              st.attention_);
        } else {
            st.k_.resize(size);
            st.v_.resize(size);
            linear_forward_each(
                {{&blk.attn.query, st.q_.data()}, {&blk.attn.key, st.k_.data()}, {&blk.attn.value, st.v_.data()}},
                st.h_.data(), n, pool, st.weights_);
            for (int64_t i = 0; i < n; ++i) {
                const int64_t row = i * st.n_ctx_ + pos;
                std::copy_n(st.k_.data() + i * C, C, k_self + row * C);
                std::copy_n(st.v_.data() + i * C, C, v_self + row * C);
            }
            // Each sequence attends to its own cache, through its table of rows: one task a (sequence, head).
            const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
            for (float& x : st.q_) x *= scale;
            const int64_t n_keys = pos + 1, stride = per_thread_floats(n_keys);
            st.attention_.scores.resize(static_cast<size_t>(pool.size() * stride));
            pool.parallel_for_indexed(n * H, 1, [&](int64_t begin, int64_t end, int t) {
                float* sc = st.attention_.scores.data() + t * stride;
                for (int64_t task = begin; task < end; ++task) {
                    const int64_t i = task / H, h = task % H;
                    kernels::attention_gather(st.q_.data() + i * C + h * dh, k_self + h * dh, v_self + h * dh,
                                              st.rows_.data() + i * st.n_ctx_, C, dh, n_keys, sc,
                                              st.attn_.data() + i * C + h * dh);
                }
            });
        }
        linear_forward(blk.attn.out, st.attn_.data(), n, st.h_.data(), pool, st.weights_);
        kernels::add(st.x_.data(), st.h_.data(), size);

        // Cross-attention over the window's audio, whose keys and values every sequence shares.
        layer_norm_forward(blk.cross_attn_ln, st.x_.data(), n, C, st.h_.data(), pool);
        linear_forward(blk.cross_attn.query, st.h_.data(), n, st.q_.data(), pool, st.weights_);
        if (self == SelfRows::prompt)
            capture_cross_scores(d, st, static_cast<int32_t>(l), st.q_.data(), st.k_cross_[l], n, pool);
        if (st.audio_of_.empty()) {
            attention_forward_transposed(st.q_.data(), st.k_cross_[l], st.v_cross_[l], n, d.n_audio_ctx, C, H,
                                         st.attn_.data(), pool, st.attention_);
        } else {
            // One task a (window, head), as attention_forward_transposed runs a single row: the
            // same kernels, so each window's numbers are the ones it gets alone.
            const int64_t T = d.n_audio_ctx, stride = per_thread_floats(T + dh);
            const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
            st.attention_.scores.resize(static_cast<size_t>(pool.size() * stride));
            pool.parallel_for_indexed(n * H, 1, [&](int64_t begin, int64_t end, int t) {
                float* sc = st.attention_.scores.data() + t * stride;
                float* qs = sc + T;
                for (int64_t task = begin; task < end; ++task) {
                    const int64_t i = task / H, h = task % H;
                    const DecoderState& w = *st.audio_of_[static_cast<size_t>(i)];
                    for (int64_t c = 0; c < dh; ++c) qs[c] = st.q_[static_cast<size_t>(i * C + h * dh + c)] * scale;
                    kernels::attention_scores_rows(qs, dh, w.k_cross_[l] + h * dh * T, dh, T, 1, sc);
                    kernels::softmax(sc, T);
                    kernels::attention_values_rows(sc, w.v_cross_[l] + h * dh * T, dh, T, 1,
                                                   st.attn_.data() + i * C + h * dh, C);
                }
            });
        }
        linear_forward(blk.cross_attn.out, st.attn_.data(), n, st.h_.data(), pool, st.weights_);
        kernels::add(st.x_.data(), st.h_.data(), size);
        mlp_residual(blk, st.x_, st.h_, st.mlp_, st.weights_, n, C, pool);
    }

    // logits = ln(x) @ token_embedding^T for the rows of st.x_ asked for.
    static void rows_logits(const Model& model, DecoderState& st, std::span<const int32_t> rows,
                            std::vector<float>& logits, ThreadPool& pool) {
        const LayerNorm& ln = model.decoder().ln;
        const int64_t C = model.dims().n_text_state;
        st.row_.resize(rows.size() * static_cast<size_t>(C));
        for (size_t r = 0; r < rows.size(); ++r)
            kernels::layer_norm(st.x_.data() + rows[r] * C, C, 0, 1, ln.gamma.data(), ln.beta.data(),
                                st.row_.data() + r * C);
        output_logits(model, st.row_.data(), static_cast<int64_t>(rows.size()), logits, pool, st.weights_);
    }
};

void decoder_forward(const Model& model, DecoderState& st, std::span<const int32_t> tokens,
                     std::span<const int32_t> rows, std::vector<float>& logits, ThreadPool& pool) {
    const ModelDims& d = model.dims();
    const int64_t n = static_cast<int64_t>(tokens.size()), pos0 = st.n_past_;
    if (!st.has_audio_) throw std::logic_error("decoder: no audio features set");
    if (!st.audio_of_.empty()) throw std::logic_error("decoder: gathered windows take one token each");
    throw_if_cancelled(st.cancel);
    if (pos0 + n > d.n_text_ctx)
        throw std::length_error("decoder: " + std::to_string(pos0 + n) + " tokens exceed the context of " +
                                std::to_string(d.n_text_ctx));
    check_tokens(tokens, d.n_vocab);
    for (int32_t r : rows)
        if (r < 0 || r >= n)
            throw std::out_of_range("decoder: logits row " + std::to_string(r) + " is not a new position");

    // x = token_embedding[tokens] + positional_embedding[pos0 : pos0 + n]
    embed_tokens(model.decoder(), tokens, d.n_text_state, pos0, 1, st.x_);
    for (size_t l = 0; l < model.decoder().blocks.size(); ++l)
        DecoderPass::block(model, st, l, n, pos0, DecoderPass::SelfRows::prompt, pool);
    st.n_past_ = static_cast<int32_t>(pos0 + n);
    DecoderPass::rows_logits(model, st, rows, logits, pool);
}

}  // namespace lumaro::whisper

namespace lumaro::whisper {

namespace {

void capture_cross_scores(const ModelDims& d, DecoderState& st, int32_t l, const float* q, const float* k_cross,
                          int64_t n, ThreadPool& pool) {
    if (st.capture_heads.empty()) return;
    st.captured_qk.resize(st.capture_heads.size());
    const int64_t C = d.n_text_state, T = d.n_audio_ctx, dh = C / d.n_text_head;
    const float s = 1.0f / std::sqrt(static_cast<float>(dh));
    for (size_t i = 0; i < st.capture_heads.size(); ++i) {
        const auto [layer, head] = st.capture_heads[i];
        if (layer != l) continue;
        std::vector<float>& out = st.captured_qk[i];
        out.resize(static_cast<size_t>(n * T));
        const float* kt = k_cross + head * dh * T;
        pool.parallel_for(n, 16, [&](int64_t b, int64_t e) {
            blas::gemm_nn(static_cast<int>(e - b), static_cast<int>(T), static_cast<int>(dh), s, q + b * C + head * dh,
                          static_cast<int>(C), kt, static_cast<int>(T), 0.0f, out.data() + b * T, static_cast<int>(T));
        });
    }
}

}  // namespace

void decoder_fork(DecoderState& st, int32_t n) {
    if (n < 1) throw std::invalid_argument("decoder: at least one sequence");
    const size_t slot = static_cast<size_t>(st.n_ctx_) * st.n_state_;
    // Only the prompt's rows are live; the other slots' pages stay unwritten until decoded into.
    const size_t live = static_cast<size_t>(st.n_past_) * st.n_state_;
    for (auto* caches : {&st.k_self_, &st.v_self_})
        for (ReservedFloats& c : *caches)
            if (c.size() < slot * static_cast<size_t>(n)) {
                ReservedFloats wider(slot * static_cast<size_t>(n));
                std::copy_n(c.data(), live, wider.data());
                c = std::move(wider);
            }
    st.n_batch_ = n;
    st.rows_.resize(static_cast<size_t>(n) * static_cast<size_t>(st.n_ctx_));
    // The prompt's rows, written by decoder_forward at the start of the cache, belong to every sequence.
    for (int32_t b = 0; b < n; ++b)
        std::iota(st.rows_.begin() + static_cast<std::ptrdiff_t>(b) * st.n_ctx_,
                  st.rows_.begin() + static_cast<std::ptrdiff_t>(b) * st.n_ctx_ + st.n_past_, 0);
}

void decoder_reorder(DecoderState& st, std::span<const int32_t> sources) {
    const int32_t n = st.n_batch_;
    if (static_cast<int32_t>(sources.size()) != n) throw std::invalid_argument("decoder: one source a sequence");
    for (int32_t s : sources)
        if (s < 0 || s >= n) throw std::out_of_range("decoder: no such sequence");
    std::vector<int32_t> next(st.rows_.size());
    for (int32_t b = 0; b < n; ++b)
        std::copy_n(st.rows_.begin() + static_cast<std::ptrdiff_t>(sources[static_cast<size_t>(b)]) * st.n_ctx_,
                    st.n_past_, next.begin() + static_cast<std::ptrdiff_t>(b) * st.n_ctx_);
    st.rows_ = std::move(next);
}

void decoder_forward_batch(const Model& model, DecoderState& st, std::span<const int32_t> tokens,
                           std::vector<float>& logits, ThreadPool& pool) {
    const ModelDims& d = model.dims();
    const int64_t n = static_cast<int64_t>(tokens.size()), pos = st.n_past_;
    if (!st.has_audio_) throw std::logic_error("decoder: no audio features set");
    throw_if_cancelled(st.cancel);
    if (n != st.n_batch_) throw std::invalid_argument("decoder: one token a sequence");
    if (pos + 1 > d.n_text_ctx)
        throw std::length_error("decoder: " + std::to_string(pos + 1) + " tokens exceed the context of " +
                                std::to_string(d.n_text_ctx));
    check_tokens(tokens, d.n_vocab);
    // Each sequence writes its new position to its own row.
    for (int64_t i = 0; i < n; ++i)
        st.rows_[static_cast<size_t>(i * st.n_ctx_ + pos)] = static_cast<int32_t>(i * st.n_ctx_ + pos);
    // Every sequence is at the same position.
    embed_tokens(model.decoder(), tokens, d.n_text_state, pos, 0, st.x_);
    for (size_t l = 0; l < model.decoder().blocks.size(); ++l)
        DecoderPass::block(model, st, l, n, pos, DecoderPass::SelfRows::beams, pool);
    st.n_past_ = static_cast<int32_t>(pos + 1);
    st.all_rows_.resize(static_cast<size_t>(n));
    std::iota(st.all_rows_.begin(), st.all_rows_.end(), 0);
    DecoderPass::rows_logits(model, st, st.all_rows_, logits, pool);
}

void decoder_gather(DecoderState& batch, std::span<DecoderState* const> windows) {
    const int32_t n = static_cast<int32_t>(windows.size());
    if (n < 1) throw std::invalid_argument("decoder: at least one window");
    const int32_t past = windows.front()->n_past_;
    for (const DecoderState* w : windows) {
        if (!w->has_audio_ || !w->audio_of_.empty()) throw std::logic_error("decoder: a window without its own audio");
        if (w->n_past_ != past || w->n_batch_ != 1 || w->n_ctx_ != batch.n_ctx_ || w->n_state_ != batch.n_state_)
            throw std::invalid_argument("decoder: windows gathered at different positions");
    }
    const size_t slot = static_cast<size_t>(batch.n_ctx_) * batch.n_state_;
    const size_t live = static_cast<size_t>(past) * batch.n_state_;
    for (size_t l = 0; l < batch.k_self_.size(); ++l) {
        for (auto [caches, own] :
             {std::pair{&batch.k_self_, &DecoderState::k_self_}, std::pair{&batch.v_self_, &DecoderState::v_self_}}) {
            ReservedFloats& c = (*caches)[l];
            if (c.size() < slot * static_cast<size_t>(n)) c = ReservedFloats(slot * static_cast<size_t>(n));
            for (int32_t b = 0; b < n; ++b)
                std::copy_n((windows[static_cast<size_t>(b)]->*own)[l].data(), live,
                            c.data() + static_cast<size_t>(b) * slot);
        }
    }
    batch.n_batch_ = n;
    batch.n_past_ = past;
    batch.rows_.resize(static_cast<size_t>(n) * static_cast<size_t>(batch.n_ctx_));
    for (int32_t b = 0; b < n; ++b)
        std::iota(batch.rows_.begin() + static_cast<std::ptrdiff_t>(b) * batch.n_ctx_,
                  batch.rows_.begin() + static_cast<std::ptrdiff_t>(b) * batch.n_ctx_ + past, b * batch.n_ctx_);
    batch.audio_of_.assign(windows.begin(), windows.end());
    batch.has_audio_ = true;
}

void decoder_keep(DecoderState& st, std::span<const int32_t> keep) {
    const int32_t n = static_cast<int32_t>(keep.size());
    if (n < 1) throw std::invalid_argument("decoder: at least one sequence");
    for (int32_t s : keep)
        if (s < 0 || s >= st.n_batch_) throw std::out_of_range("decoder: no such sequence");
    // Rows hold their position (row % n_text_ctx), and every later write is at a later position, so
    // a kept sequence may take a dropped one's place without its rows being overwritten.
    std::vector<int32_t> next(static_cast<size_t>(n) * static_cast<size_t>(st.n_ctx_));
    std::vector<const DecoderState*> audio;
    for (int32_t b = 0; b < n; ++b) {
        const int32_t s = keep[static_cast<size_t>(b)];
        std::copy_n(st.rows_.begin() + static_cast<std::ptrdiff_t>(s) * st.n_ctx_, st.n_past_,
                    next.begin() + static_cast<std::ptrdiff_t>(b) * st.n_ctx_);
        if (!st.audio_of_.empty()) audio.push_back(st.audio_of_[static_cast<size_t>(s)]);
    }
    st.rows_ = std::move(next);
    st.audio_of_ = std::move(audio);
    st.n_batch_ = n;
}

}  // namespace lumaro::whisper
