#include "model.h"

#include <memory>
#include <string>
#include <vector>

#include "buffers.h"
#include "kernels.h"

namespace lumaro::whisper {

namespace {

class Loader {
public:
    explicit Loader(const Checkpoint& checkpoint) : ck_(checkpoint) {}

    const TensorData& get(const std::string& name, std::initializer_list<int64_t> shape) {
        // The checkpoint reader phrases shape mismatches; we add which model part wanted it.
        return ck_.tensor_with_shape(name, shape);
    }

    Weight weight(const std::string& name, int64_t rows, int64_t cols) {
        const TensorData& t = get(name, {rows, cols});
        return Weight{t.dtype, t.data, rows, cols};
    }

    // Conv1d weights (out, in, kernel) seen as a (out, in * kernel) matrix.
    Weight conv(const std::string& name, int64_t out, int64_t in, int64_t kernel) {
        const TensorData& t = get(name, {out, in, kernel});
        return Weight{t.dtype, t.data, out, in * kernel};
    }

    std::vector<float> floats(const std::string& name, std::initializer_list<int64_t> shape) {
        const TensorData& t = get(name, shape);
        std::vector<float> out(t.numel());
        if (t.dtype == DType::f16) {
            kernels::f16_to_f32(static_cast<const uint16_t*>(t.data), out.data(), out.size());
        } else {
            const float* p = static_cast<const float*>(t.data);
            out.assign(p, p + out.size());
        }
        return out;
    }

    LayerNorm layer_norm(const std::string& prefix, int64_t n) {
        return LayerNorm{floats(prefix + ".weight", {n}), floats(prefix + ".bias", {n})};
    }

    Linear linear(const std::string& prefix, int64_t out, int64_t in, bool bias = true) {
        Linear l{weight(prefix + ".weight", out, in), {}};
        if (bias) l.b = floats(prefix + ".bias", {out});
        return l;
    }

    Attention attention(const std::string& prefix, int64_t n) {
        return Attention{linear(prefix + ".query", n, n), linear(prefix + ".key", n, n, false),
                         linear(prefix + ".value", n, n), linear(prefix + ".out", n, n)};
    }

    Block block(const std::string& prefix, int64_t n, bool cross) {
        Block b;
        b.attn_ln = layer_norm(prefix + ".attn_ln", n);
        b.attn = attention(prefix + ".attn", n);
        b.has_cross = cross;
        if (cross) {
            b.cross_attn_ln = layer_norm(prefix + ".cross_attn_ln", n);
            b.cross_attn = attention(prefix + ".cross_attn", n);
        }
        b.mlp_ln = layer_norm(prefix + ".mlp_ln", n);
        b.mlp0 = linear(prefix + ".mlp.0", 4 * n, n);
        b.mlp2 = linear(prefix + ".mlp.2", n, 4 * n);
        return b;
    }

private:
    const Checkpoint& ck_;
};

void check_dims(const ModelDims& d) {
    const auto positive = [](int32_t v, const char* name) {
        if (v <= 0)
            throw ModelError(std::string("model dims: ") + name + " is " + std::to_string(v) + "; expected > 0");
    };
    positive(d.n_mels, "n_mels");
    positive(d.n_vocab, "n_vocab");
    positive(d.n_audio_ctx, "n_audio_ctx");
    positive(d.n_audio_state, "n_audio_state");
    positive(d.n_audio_head, "n_audio_head");
    positive(d.n_audio_layer, "n_audio_layer");
    positive(d.n_text_ctx, "n_text_ctx");
    positive(d.n_text_state, "n_text_state");
    positive(d.n_text_head, "n_text_head");
    positive(d.n_text_layer, "n_text_layer");
    if (d.n_audio_state % d.n_audio_head != 0)
        throw ModelError("model dims: n_audio_state " + std::to_string(d.n_audio_state) +
                         " is not a multiple of n_audio_head " + std::to_string(d.n_audio_head));
    if (d.n_text_state % d.n_text_head != 0)
        throw ModelError("model dims: n_text_state " + std::to_string(d.n_text_state) +
                         " is not a multiple of n_text_head " + std::to_string(d.n_text_head));
    if (d.n_audio_state != d.n_text_state)
        throw ModelError("model dims: n_audio_state " + std::to_string(d.n_audio_state) +
                         " differs from n_text_state " + std::to_string(d.n_text_state) +
                         "; cross-attention needs them equal");
    // The encoder's second convolution halves the 3000 mel frames of a window.
    if (d.n_audio_ctx != 1500)
        throw ModelError("model dims: n_audio_ctx is " + std::to_string(d.n_audio_ctx) + "; expected 1500");
}

}  // namespace

namespace {

// Every weight matrix of a Linear layer, and the token embedding (also the output projection).
template <class Encoder, class Decoder>
auto packable_weights(Encoder& e, Decoder& d) {
    std::vector<decltype(&d.token_embedding)> out{&d.token_embedding};
    for (auto* blocks : {&e.blocks, &d.blocks})
        for (auto& b : *blocks) {
            for (auto* a : {&b.attn, &b.cross_attn})
                if (a == &b.attn || b.has_cross)
                    for (auto* l : {&a->query, &a->key, &a->value, &a->out}) out.push_back(&l->w);
            out.push_back(&b.mlp0.w);
            out.push_back(&b.mlp2.w);
        }
    return out;
}

void pack(Weight& w, kernels::Precision precision) {
    const bool f16 = w.dtype == DType::f16;
    w.packed = std::make_shared<const kernels::PackedWeights>(
        kernels::pack_weights(precision, f16 ? w.f16() : nullptr, f16 ? nullptr : w.f32(), w.rows, w.cols));
    release_pages(w.data, static_cast<size_t>(w.rows * w.cols) * (f16 ? 2 : 4));
    w.data = nullptr;
}

}  // namespace

size_t Model::weight_bytes() const {
    size_t total = 0;
    const auto add = [&](const Weight& w) {
        total += w.packed ? w.packed->bytes() : static_cast<size_t>(w.rows * w.cols) * (w.dtype == DType::f16 ? 2 : 4);
    };
    add(encoder_.conv1);
    add(encoder_.conv2);
    for (const Weight* w : packable_weights(encoder_, decoder_)) add(*w);
    return total;
}

Model Model::load(Checkpoint checkpoint, kernels::Precision precision) {
    Model m;
    m.precision_ = precision;
    m.checkpoint_ = std::make_unique<Checkpoint>(std::move(checkpoint));
    m.dims_ = m.checkpoint_->dims();
    const ModelDims& d = m.dims_;
    check_dims(d);
    try {
        Loader ld(*m.checkpoint_);
        const int64_t na = d.n_audio_state, nt = d.n_text_state;
        EncoderWeights& e = m.encoder_;
        e.conv1 = ld.conv("encoder.conv1.weight", na, d.n_mels, 3);
        e.conv1_b = ld.floats("encoder.conv1.bias", {na});
        e.conv2 = ld.conv("encoder.conv2.weight", na, na, 3);
        e.conv2_b = ld.floats("encoder.conv2.bias", {na});
        e.positional = ld.floats("encoder.positional_embedding", {d.n_audio_ctx, na});
        for (int32_t i = 0; i < d.n_audio_layer; ++i)
            e.blocks.push_back(ld.block("encoder.blocks." + std::to_string(i), na, false));
        e.ln_post = ld.layer_norm("encoder.ln_post", na);

        DecoderWeights& dw = m.decoder_;
        dw.token_embedding = ld.weight("decoder.token_embedding.weight", d.n_vocab, nt);
        dw.positional = ld.floats("decoder.positional_embedding", {d.n_text_ctx, nt});
        for (int32_t i = 0; i < d.n_text_layer; ++i)
            dw.blocks.push_back(ld.block("decoder.blocks." + std::to_string(i), nt, true));
        dw.ln = ld.layer_norm("decoder.ln", nt);
    } catch (const CheckpointError& e) {
        throw ModelError(e.what());
    }
    if (precision != kernels::Precision::float32)
        for (Weight* w : packable_weights(m.encoder_, m.decoder_)) pack(*w, precision);
    return m;
}

}  // namespace lumaro::whisper
