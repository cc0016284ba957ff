#pragma once
// Writes checkpoints shaped like torch.save's: a stored zip holding a protocol-2 pickle and one raw
// storage per tensor. The tests write small ones in memory, malformed variants by editing the spec or
// the bytes; the bench command writes random ones at real sizes, one storage at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checkpoint.h"

namespace lumaro::whisper::test {

// Emits pickle opcodes the way torch.save does.
class PickleWriter {
public:
    PickleWriter& raw(const std::string& bytes);
    PickleWriter& op(char code);
    PickleWriter& proto();
    PickleWriter& str(const std::string& s);
    PickleWriter& integer(int64_t v);
    PickleWriter& global(const std::string& module, const std::string& name);
    PickleWriter& int_tuple(const std::vector<int64_t>& values);
    const std::string& bytes() const { return out_; }

private:
    void le(uint64_t v, int n);
    std::string out_;
};

// What a tensor of a Whisper model is, so that a filler can choose fitting values.
enum class TensorRole : uint8_t { weight, bias, norm_weight, audio_positions, embedding };

struct TestTensor {
    std::string name;
    std::vector<int64_t> shape;
    std::vector<float> values;  // row-major, numel(shape) of them; missing ones are written as 0
    bool half = true;
    std::vector<int64_t> stride;  // empty: contiguous
    int64_t storage_offset = 0;
    int64_t storage_numel = -1;  // -1: offset + numel
    int64_t bytes_missing = 0;   // drops this many bytes from the end of the storage entry
    TensorRole role = TensorRole::weight;
    int64_t fan_in = 1;  // inputs per output, for weights

    int64_t numel() const;
};

struct TestCheckpoint {
    std::vector<std::pair<std::string, int64_t>> dims;
    std::vector<TestTensor> tensors;
    std::string stem = "archive";
    bool dims_as_ordered_dict = false;
    // torch's state_dict() carries a _metadata attribute, which pickles as BUILD after the items.
    bool state_dict_metadata = false;
};

// The "dims" entries of an openai-whisper checkpoint, in its order.
std::vector<std::pair<std::string, int64_t>> dims_entries(const ModelDims& dims);

// Every tensor an openai-whisper model of these dims has, with its shape and role and no values.
std::vector<TestTensor> whisper_tensors(const ModelDims& dims);

std::string checkpoint_pickle(const TestCheckpoint& spec);
std::string tensor_storage_bytes(const TestTensor& t);

// A stored (uncompressed) zip written as it goes. With align, entry data starts on 64-byte
// boundaries as torch writes it; without, offsets fall where they fall (odd ones included). With
// zip64, sizes and offsets live in zip64 extra fields and a zip64 end record, as writers do for
// archives past 4 GiB; without, a larger archive is refused.
class StoredZipWriter {
public:
    explicit StoredZipWriter(std::ostream& out, bool align = true, bool zip64 = false);
    void add(const std::string& name, std::string_view data);
    // Writes the directory and the end records.
    void finish();

private:
    std::ostream& out_;
    bool align_, zip64_;
    std::string directory_;
    uint64_t offset_ = 0, count_ = 0;
};

std::string zip_stored(const std::vector<std::pair<std::string, std::string>>& entries, bool align = true,
                       bool zip64 = false);

// The whole checkpoint file in memory.
std::string checkpoint_file(const TestCheckpoint& spec, bool align = true, bool zip64 = false);

// Writes the checkpoint to path (through path + ".partial", renamed when complete). Each tensor's
// values come from fill, called in order on a copy of it just before its storage is written, so a
// checkpoint of real size never sits in memory whole. Throws std::runtime_error when it cannot write.
void write_checkpoint(const std::filesystem::path& path, const TestCheckpoint& spec,
                      const std::function<void(TestTensor&)>& fill);

std::vector<std::byte> as_bytes(const std::string& s);

}  // namespace lumaro::whisper::test
