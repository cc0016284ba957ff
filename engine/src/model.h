#pragma once
// A loaded Whisper model: the checkpoint's weights laid out for the encoder and decoder, immutable
// once built. Large matrices stay in the checkpoint's own storage (float16 for the official files,
// memory-mapped); the small vectors (biases, layer norms, positional tables) are copied to fp32.
// Every shape follows ModelDims, so tiny through large-v3 and turbo load the same way.
//
//   Model model = Model::load(Checkpoint::open("tiny.pt"));
//   const ModelDims& dims = model.dims();
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint.h"
#include "kernels.h"

namespace lumaro::whisper {

class ModelError : public std::runtime_error {
    using runtime_error::runtime_error;
};

// A weight matrix (rows, cols) = (out, in), row-major, as PyTorch's Linear stores it.
struct Weight {
    DType dtype = DType::f32;
    const void* data = nullptr;  // null once packed: the checkpoint's copy is given back
    int64_t rows = 0, cols = 0;
    // The copy low-precision products read (Model::load with a precision other than float32).
    std::shared_ptr<const kernels::PackedWeights> packed;
    const uint16_t* f16() const { return static_cast<const uint16_t*>(data); }
    const float* f32() const { return static_cast<const float*>(data); }
};

struct Linear {
    Weight w;
    std::vector<float> b;  // empty: no bias (attention keys)
};

struct LayerNorm {
    std::vector<float> gamma, beta;
};

struct Attention {
    Linear query, key, value, out;
};

struct Block {
    LayerNorm attn_ln;
    Attention attn;
    bool has_cross = false;  // decoder blocks
    LayerNorm cross_attn_ln;
    Attention cross_attn;
    LayerNorm mlp_ln;
    Linear mlp0, mlp2;  // (4 * n_state, n_state), (n_state, 4 * n_state)
};

struct EncoderWeights {
    Weight conv1;  // (n_audio_state, n_mels * 3): Conv1d weight (out, in, kernel) flattened
    std::vector<float> conv1_b;
    Weight conv2;  // (n_audio_state, n_audio_state * 3)
    std::vector<float> conv2_b;
    std::vector<float> positional;  // (n_audio_ctx, n_audio_state)
    std::vector<Block> blocks;
    LayerNorm ln_post;
};

struct DecoderWeights {
    Weight token_embedding;         // (n_vocab, n_text_state): the input embedding and the output projection
    std::vector<float> positional;  // (n_text_ctx, n_text_state)
    std::vector<Block> blocks;
    LayerNorm ln;
};

class Model {
public:
    // Takes the checkpoint over (the weights point into it). Throws ModelError naming the tensor and
    // its expected and actual shapes when the checkpoint does not match its own dims.
    // With precision int8 or bfloat16, the weights of every Linear layer and the token embedding are
    // packed for low-precision products and the checkpoint's pages under them given back.
    static Model load(Checkpoint checkpoint, kernels::Precision precision = kernels::Precision::float32);
    // The file read into memory: 4 KiB pages of a mapped file measured 6-10 % slower tokens.
    static Model load(const std::filesystem::path& path, kernels::Precision precision = kernels::Precision::float32) {
        return load(Checkpoint::open(path, Holding::in_memory), precision);
    }

    const ModelDims& dims() const { return dims_; }
    const EncoderWeights& encoder() const { return encoder_; }
    const DecoderWeights& decoder() const { return decoder_; }
    bool multilingual() const { return dims_.n_vocab >= 51865; }
    // Matches the reference: 51865 - 51765 - 1 = 99 for the multilingual vocabulary, 100 for large-v3.
    int32_t num_languages() const { return dims_.n_vocab - 51765 - (multilingual() ? 1 : 0); }
    size_t checkpoint_bytes() const { return checkpoint_->file_size(); }
    kernels::Precision precision() const { return precision_; }
    // The bytes the weight matrices take as loaded: the checkpoint's, or their packed copies.
    size_t weight_bytes() const;
    // The cross-attention heads ({layer, head}) that word timings follow; empty: the default ones.
    const std::vector<std::pair<int32_t, int32_t>>& alignment_heads() const { return alignment_heads_; }
    void set_alignment_heads(std::vector<std::pair<int32_t, int32_t>> heads) { alignment_heads_ = std::move(heads); }

private:
    Model() = default;
    std::unique_ptr<Checkpoint> checkpoint_;
    ModelDims dims_;
    EncoderWeights encoder_;
    DecoderWeights decoder_;
    std::vector<std::pair<int32_t, int32_t>> alignment_heads_;
    kernels::Precision precision_ = kernels::Precision::float32;
};

}  // namespace lumaro::whisper
