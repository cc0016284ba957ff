#pragma once
// Reads the directory of a zip archive held in memory (a mapped checkpoint, an .npz), checking
// every offset against the buffer. Entries are borrowed views; the caller keeps the bytes alive.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::whisper {

// Messages name the entry and what was expected, without the archive's name: callers prefix it.
class ZipError : public std::runtime_error {
    using runtime_error::runtime_error;
};

struct ZipEntry {
    std::string name;
    uint16_t method = 0;  // 0 stored, 8 deflated
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint32_t crc32 = 0;
    uint64_t data_offset = 0;  // of the entry's bytes in the archive, past the local header
};

class ZipReader {
public:
    // Parses the end record and the central directory (zip64 included); throws ZipError.
    explicit ZipReader(std::span<const std::byte> archive);

    const std::vector<ZipEntry>& entries() const { return entries_; }
    const ZipEntry* find(std::string_view name) const;

    // The bytes of a stored entry, in place. Throws ZipError when compressed or out of bounds.
    std::span<const std::byte> stored_data(const ZipEntry& entry) const;
    // The bytes of a stored or deflated entry, CRC-checked.
    std::vector<std::byte> extract(const ZipEntry& entry) const;

private:
    std::span<const std::byte> archive_;
    std::vector<ZipEntry> entries_;
};

}  // namespace lumaro::whisper
