#include "checkpoint.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "pickle_reader.h"
#include "zip_reader.h"

namespace lumaro::whisper {

namespace {

using Kind = PickleObject::Kind;

constexpr int64_t kMaxDim = int64_t{1} << 20;  // no real dimension comes near a million

size_t element_size(DType dtype) { return dtype == DType::f16 ? 2 : 4; }

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

size_t TensorData::numel() const {
    size_t n = 1;
    for (const int64_t d : shape) n *= static_cast<size_t>(d);
    return n;
}

std::string shape_text(std::span<const int64_t> shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

CheckpointError Checkpoint::error(const std::string& message) const {
    return CheckpointError("checkpoint " + label_ + ": " + message);
}

Checkpoint Checkpoint::open(const std::filesystem::path& path, Holding holding) {
    Checkpoint checkpoint;
    checkpoint.label_ = path.filename().string();
    try {
        checkpoint.mapping_ = holding == Holding::mapped ? MappedFile::open(path) : MappedFile::read(path);
    } catch (const std::runtime_error& e) {
        throw checkpoint.error(e.what());
    }
    checkpoint.load(checkpoint.mapping_.bytes());
    return checkpoint;
}

Checkpoint Checkpoint::from_bytes(std::vector<std::byte> bytes, std::string label) {
    Checkpoint checkpoint;
    checkpoint.label_ = std::move(label);
    checkpoint.owned_bytes_ = std::move(bytes);
    checkpoint.load(checkpoint.owned_bytes_);
    return checkpoint;
}

void Checkpoint::load(std::span<const std::byte> bytes) {
    file_size_ = bytes.size();
    // torch.save before version 1.6 wrote a bare pickle stream, not a zip.
    if (bytes.size() >= 2 && bytes[0] == std::byte{0x80} && bytes[1] <= std::byte{0x05}) {
        throw error("written in the legacy torch format (before 1.6); expected the zip format of torch.save");
    }
    std::unique_ptr<ZipReader> zip;
    try {
        zip = std::make_unique<ZipReader>(bytes);
    } catch (const ZipError& e) {
        throw error(e.what());
    }

    // "<stem>/data.pkl"; the stem is whatever the file was called when saved.
    const ZipEntry* pickle_entry = nullptr;
    for (const ZipEntry& entry : zip->entries()) {
        const auto slash = entry.name.find('/');
        const bool is_pickle =
            entry.name == "data.pkl" || (slash != std::string::npos && entry.name.substr(slash) == "/data.pkl");
        if (!is_pickle) continue;
        if (pickle_entry != nullptr)
            throw error("two pickles (" + in_quotes(pickle_entry->name) + ", " + in_quotes(entry.name) + ")");
        pickle_entry = &entry;
    }
    if (pickle_entry == nullptr) throw error("no data.pkl entry; not a PyTorch checkpoint");
    const std::string prefix =
        pickle_entry->name.substr(0, pickle_entry->name.size() - std::string_view("data.pkl").size());

    PickleDocument document;
    try {
        document = read_pickle(zip->stored_data(*pickle_entry));
    } catch (const ZipError& e) {
        throw error(e.what());
    } catch (const PickleError& e) {
        throw error(in_quotes(pickle_entry->name) + ": " + e.what());
    }

    const PickleObject& root = document.root();
    if (root.kind != Kind::dict)
        throw error(std::string("the pickle holds a ") + pickle_kind_name(root.kind) + "; expected a dict");

    const PickleObject* dims = document.dict_get(root, "dims");
    if (dims == nullptr || dims->kind != Kind::dict) throw error("no 'dims' dict; expected the model dimensions");
    const std::array<std::pair<const char*, int32_t ModelDims::*>, 10> fields{{
        {"n_mels", &ModelDims::n_mels},
        {"n_vocab", &ModelDims::n_vocab},
        {"n_audio_ctx", &ModelDims::n_audio_ctx},
        {"n_audio_state", &ModelDims::n_audio_state},
        {"n_audio_head", &ModelDims::n_audio_head},
        {"n_audio_layer", &ModelDims::n_audio_layer},
        {"n_text_ctx", &ModelDims::n_text_ctx},
        {"n_text_state", &ModelDims::n_text_state},
        {"n_text_head", &ModelDims::n_text_head},
        {"n_text_layer", &ModelDims::n_text_layer},
    }};
    for (const auto& [name, member] : fields) {
        const PickleObject* value = document.dict_get(*dims, name);
        if (value == nullptr) throw error(std::string("dims lacks '") + name + "'");
        if (value->kind != Kind::integer || value->integer < 1 || value->integer > kMaxDim) {
            throw error(std::string("dims '") + name + "' is not a positive integer below " + std::to_string(kMaxDim));
        }
        dims_.*member = static_cast<int32_t>(value->integer);
    }
    if (dims_.n_audio_state % dims_.n_audio_head != 0 || dims_.n_text_state % dims_.n_text_head != 0) {
        throw error("dims: the state width is not a multiple of the head count");
    }

    const PickleObject* state = document.dict_get(root, "model_state_dict");
    if (state == nullptr || state->kind != Kind::dict) throw error("no 'model_state_dict' dict; expected the weights");

    for (size_t i = 0; i + 1 < state->items.size(); i += 2) {
        const PickleObject& key = document.at(state->items[i]);
        if (key.kind != Kind::string) throw error("model_state_dict has a non-string key");
        const std::string& name = key.text;
        const PickleObject& value = document.at(state->items[i + 1]);
        if (value.kind != Kind::tensor) {
            throw error("model_state_dict entry " + in_quotes(name) + " is a " + pickle_kind_name(value.kind) +
                        "; expected a tensor");
        }
        const PickleObject& storage = document.at(value.tensor_storage);
        TensorData tensor;
        tensor.dtype = storage.global == PickleGlobal::half_storage ? DType::f16 : DType::f32;
        tensor.shape = value.shape;
        const size_t esize = element_size(tensor.dtype);

        // Contiguous row-major only; a size-1 dimension's stride does not matter.
        int64_t numel = 1;
        for (size_t d = value.shape.size(); d-- > 0;) {
            const int64_t size = value.shape[d];
            if (size < 0 || size > (int64_t{1} << 40))
                throw error("tensor " + in_quotes(name) + " has shape " + shape_text(value.shape));
            if (size != 1 && value.stride[d] != numel) {
                throw error("tensor " + in_quotes(name) + " has stride " + shape_text(value.stride) + " for shape " +
                            shape_text(value.shape) + "; expected a contiguous row-major tensor");
            }
            if (size != 0 && numel > (int64_t{1} << 40) / size)
                throw error("tensor " + in_quotes(name) + " is too large");
            numel *= size;
        }
        if (value.storage_offset < 0 || value.storage_offset > storage.integer ||
            numel > storage.integer - value.storage_offset) {
            throw error("tensor " + in_quotes(name) + " needs elements [" + std::to_string(value.storage_offset) +
                        ", " + std::to_string(value.storage_offset + numel) + ") of a storage of " +
                        std::to_string(storage.integer));
        }
        const std::string entry_name = prefix + "data/" + storage.text;
        const ZipEntry* entry = zip->find(entry_name);
        if (entry == nullptr) throw error("tensor " + in_quotes(name) + ": no zip entry " + in_quotes(entry_name));
        std::span<const std::byte> data;
        try {
            data = zip->stored_data(*entry);
        } catch (const ZipError& e) {
            throw error(e.what());
        }
        if (static_cast<uint64_t>(storage.integer) > data.size() / esize) {
            throw error("storage " + in_quotes(entry_name) + " holds " + std::to_string(data.size()) +
                        " bytes; expected " + std::to_string(storage.integer) + " elements of " +
                        std::to_string(esize) + " bytes");
        }
        const std::byte* start = data.data() + static_cast<size_t>(value.storage_offset) * esize;
        const size_t byte_count = static_cast<size_t>(numel) * esize;
        if (reinterpret_cast<uintptr_t>(start) % esize != 0) {
            // torch aligns storages to 64 bytes, but other writers need not.
            auto copy = std::make_unique<std::byte[]>(byte_count);
            std::memcpy(copy.get(), start, byte_count);
            start = copy.get();
            aligned_copies_.push_back(std::move(copy));
        }
        tensor.data = start;
        if (tensors_.count(name) != 0) throw error("tensor " + in_quotes(name) + " appears twice");
        tensors_.emplace(name, std::move(tensor));
        names_.push_back(name);
    }
    if (tensors_.empty()) throw error("model_state_dict holds no tensors");
}

bool Checkpoint::contains(std::string_view name) const { return tensors_.find(name) != tensors_.end(); }

const TensorData& Checkpoint::tensor(std::string_view name) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) throw error("no tensor " + in_quotes(name));
    return it->second;
}

const TensorData& Checkpoint::tensor_with_shape(std::string_view name, std::span<const int64_t> shape) const {
    const TensorData& found = tensor(name);
    if (!std::equal(found.shape.begin(), found.shape.end(), shape.begin(), shape.end())) {
        throw error("tensor " + in_quotes(name) + " has shape " + shape_text(found.shape) + "; expected " +
                    shape_text(shape));
    }
    return found;
}

std::vector<std::string> Checkpoint::tensor_names() const { return names_; }

}  // namespace lumaro::whisper
