#pragma once
// A strict reader for the pickles inside torch.save checkpoints (protocol 2). It never runs code:
// it knows only the opcodes such a pickle uses and four globals, and builds plain values from them.
// Anything else is rejected with the opcode, its byte offset and what was expected.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaro::whisper {

class PickleError : public std::runtime_error {
    using runtime_error::runtime_error;
};

// The only callables and classes a checkpoint may name.
enum class PickleGlobal : uint8_t { ordered_dict, rebuild_tensor_v2, half_storage, float_storage };

struct PickleObject {
    enum class Kind : uint8_t { none, boolean, integer, floating, string, tuple, list, dict, global, storage, tensor };
    Kind kind = Kind::none;
    int64_t integer = 0;  // boolean, integer; storage: element count
    double floating = 0.0;
    std::string text;                                  // string; storage: its key
    PickleGlobal global = PickleGlobal::ordered_dict;  // global; storage: its class
    std::vector<uint32_t> items;                       // tuple, list: elements; dict: key, value, key, value ...
    // tensor (a torch._utils._rebuild_tensor_v2 call):
    uint32_t tensor_storage = 0;  // index of a storage object
    int64_t storage_offset = 0;   // in elements
    std::vector<int64_t> shape, stride;
};

// Objects live in one arena and refer to each other by index, so shared references (memo gets)
// cost nothing and no input can make ownership cycles or deep recursion.
class PickleDocument {
public:
    const PickleObject& root() const { return objects_.at(root_); }
    const PickleObject& at(uint32_t index) const { return objects_.at(index); }
    // For a dict: the value under a string key, or nullptr.
    const PickleObject* dict_get(const PickleObject& dict, std::string_view key) const;
    size_t size() const { return objects_.size(); }

private:
    friend class PickleParser;
    std::vector<PickleObject> objects_;
    uint32_t root_ = 0;
};

// Throws PickleError.
PickleDocument read_pickle(std::span<const std::byte> bytes);

const char* pickle_kind_name(PickleObject::Kind kind);

}  // namespace lumaro::whisper
