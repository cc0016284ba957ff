// libFuzzer target for the strict pickle reader and the checkpoint opener. The first byte picks
// the mode: even feeds the rest as data.pkl inside a well-formed zip (with two storages), odd
// feeds the rest as a whole checkpoint file (zip parsing included).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "pickle_reader.h"
#include "zip_reader.h"

namespace {

void put(std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A stored zip; CRCs are left zero since stored entries are not CRC-checked when mapped.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, directory;
    for (const auto& [name, data] : entries) {
        const uint64_t offset = out.size();
        put(out, 0x04034b50, 4);
        put(out, 20, 2);
        put(out, 0, 2);
        put(out, 0, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, data.size(), 4);
        put(out, data.size(), 4);
        put(out, name.size(), 2);
        put(out, 0, 2);
        out += name;
        out += data;
        put(directory, 0x02014b50, 4);
        put(directory, 20, 2);
        put(directory, 20, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 4);
        put(directory, 0, 4);
        put(directory, data.size(), 4);
        put(directory, data.size(), 4);
        put(directory, name.size(), 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 4);
        put(directory, offset, 4);
        directory += name;
    }
    const uint64_t directory_offset = out.size();
    out += directory;
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, entries.size(), 2);
    put(out, entries.size(), 2);
    put(out, directory.size(), 4);
    put(out, directory_offset, 4);
    put(out, 0, 2);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumaro::whisper;
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string file;
    if (data[0] % 2 == 0) {
        try {
            const PickleDocument document =
                read_pickle(std::span(reinterpret_cast<const std::byte*>(rest.data()), rest.size()));
            (void)document.root();
        } catch (const PickleError&) {
        }
        file = zip_of({{"archive/data.pkl", rest},
                       {"archive/data/0", std::string(64, '\x3c')},
                       {"archive/data/1", std::string(24, '\x01')}});
    } else {
        file = rest;
    }
    std::vector<std::byte> bytes(file.size());
    for (size_t i = 0; i < file.size(); ++i) bytes[i] = static_cast<std::byte>(file[i]);
    try {
        const Checkpoint checkpoint = Checkpoint::from_bytes(std::move(bytes), "fuzz.pt");
        // Touch every tensor's bytes so out-of-bounds views would be caught by the sanitizer.
        for (const std::string& name : checkpoint.tensor_names()) {
            const TensorData& t = checkpoint.tensor(name);
            const size_t n = t.numel() * (t.dtype == DType::f16 ? 2 : 4);
            const auto* p = static_cast<const volatile unsigned char*>(t.data);
            unsigned sum = 0;
            for (size_t i = 0; i < n; ++i) sum += p[i];
            (void)sum;
        }
    } catch (const CheckpointError&) {
    }
    return 0;
}
