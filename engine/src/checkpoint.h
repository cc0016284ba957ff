#pragma once
// An openai-whisper checkpoint (.pt): a torch.save zip holding {"dims": {...}, "model_state_dict":
// {name: tensor}} as a protocol-2 pickle plus one raw little-endian buffer per storage. The file is
// memory-mapped or read into memory; tensors point into it. Everything read from the file is checked
// first: it is downloaded data.
//
//   auto checkpoint = Checkpoint::open(path);
//   const ModelDims& dims = checkpoint.dims();
//   const TensorData& w = checkpoint.tensor_with_shape("decoder.ln.weight", {dims.n_text_state});
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/model_dims.h"
#include "mapped_file.h"

namespace lumaro::whisper {

enum class DType : uint8_t { f16, f32 };

// Contiguous, row-major (strides are checked at load), little-endian.
struct TensorData {
    DType dtype = DType::f32;
    std::vector<int64_t> shape;
    const void* data = nullptr;  // into the mapped file, aligned to the element size
    size_t numel() const;
};

class CheckpointError : public std::runtime_error {
    using runtime_error::runtime_error;
};

// How an opened checkpoint holds the file: mapped (cheap to open and check; pages come in as they are
// touched) or read whole into memory (for inference, where every token streams the weights).
enum class Holding { mapped, in_memory };

class Checkpoint {
public:
    // Throws CheckpointError whose message starts with "checkpoint <file name>: ".
    static Checkpoint open(const std::filesystem::path& path, Holding holding = Holding::mapped);
    // The same checks on bytes held in memory; label names them in messages.
    static Checkpoint from_bytes(std::vector<std::byte> bytes, std::string label);

    Checkpoint(Checkpoint&&) noexcept = default;
    Checkpoint& operator=(Checkpoint&&) noexcept = default;
    Checkpoint(const Checkpoint&) = delete;
    Checkpoint& operator=(const Checkpoint&) = delete;
    ~Checkpoint() = default;

    const ModelDims& dims() const { return dims_; }
    bool contains(std::string_view name) const;
    const TensorData& tensor(std::string_view name) const;  // throws CheckpointError naming it
    // Also checks the shape: "tensor 'x' has shape [384]; expected [512]".
    const TensorData& tensor_with_shape(std::string_view name, std::span<const int64_t> shape) const;
    const TensorData& tensor_with_shape(std::string_view name, std::initializer_list<int64_t> shape) const {
        return tensor_with_shape(name, std::span<const int64_t>(shape.begin(), shape.size()));
    }
    std::vector<std::string> tensor_names() const;  // in the checkpoint's order
    size_t file_size() const { return file_size_; }
    const std::string& label() const { return label_; }

private:
    Checkpoint() = default;
    void load(std::span<const std::byte> bytes);
    CheckpointError error(const std::string& message) const;

    std::string label_;
    MappedFile mapping_;
    std::vector<std::byte> owned_bytes_;
    // Copies of tensors whose bytes in the file are not aligned to their element size.
    std::vector<std::unique_ptr<std::byte[]>> aligned_copies_;
    size_t file_size_ = 0;
    ModelDims dims_;
    std::map<std::string, TensorData, std::less<>> tensors_;
    std::vector<std::string> names_;
};

std::string shape_text(std::span<const int64_t> shape);  // "[1500, 64]"

}  // namespace lumaro::whisper
