#include "zip_reader.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace lumaro::whisper {

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxCommentSize = 0xFFFF;

bool fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// Little-endian reads from a span whose bounds the caller has checked.
class Cursor {
public:
    Cursor(std::span<const std::byte> bytes, uint64_t offset) : bytes_(bytes), offset_(offset) {}
    uint16_t u16() { return static_cast<uint16_t>(read(2)); }
    uint32_t u32() { return static_cast<uint32_t>(read(4)); }
    uint64_t u64() { return read(8); }
    void skip(uint64_t n) { offset_ += n; }
    uint64_t offset() const { return offset_; }

private:
    uint64_t read(int n) {
        uint64_t value = 0;
        for (int i = 0; i < n; ++i) value |= static_cast<uint64_t>(bytes_[offset_ + i]) << (8 * i);
        offset_ += n;
        return value;
    }
    std::span<const std::byte> bytes_;
    uint64_t offset_;
};

std::string in_quotes(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

ZipReader::ZipReader(std::span<const std::byte> archive) : archive_(archive) {
    const uint64_t size = archive.size();
    if (size < kEndRecordSize) throw ZipError("not a zip archive: " + std::to_string(size) + " bytes is too short");

    // The end record sits in the last 22 bytes plus an optional comment.
    uint64_t end = size - kEndRecordSize;
    const uint64_t lowest = size - kEndRecordSize > kMaxCommentSize ? size - kEndRecordSize - kMaxCommentSize : 0;
    bool found = false;
    for (;; --end) {
        if (Cursor(archive, end).u32() == kEndSignature) {
            found = true;
            break;
        }
        if (end == lowest) break;
    }
    if (!found) throw ZipError("not a zip archive (no end-of-directory record); the file may be truncated");

    Cursor end_record(archive, end + 4);
    end_record.skip(6);  // disk numbers, entries on this disk
    uint64_t entry_count = end_record.u16();
    uint64_t directory_size = end_record.u32();
    uint64_t directory_offset = end_record.u32();

    if (entry_count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        if (end < 20 || Cursor(archive, end - 20).u32() != kZip64LocatorSignature) {
            throw ZipError("zip64 archive without its end-of-directory locator");
        }
        Cursor locator(archive, end - 20 + 8);
        const uint64_t zip64_end = locator.u64();
        if (!fits(zip64_end, 56, size) || Cursor(archive, zip64_end).u32() != kZip64EndSignature) {
            throw ZipError("zip64 end-of-directory record out of bounds or corrupt");
        }
        Cursor record(archive, zip64_end + 24);
        record.skip(8);  // entries on this disk
        entry_count = record.u64();
        directory_size = record.u64();
        directory_offset = record.u64();
    }
    if (!fits(directory_offset, directory_size, size)) {
        throw ZipError("zip directory at offset " + std::to_string(directory_offset) + " (" +
                       std::to_string(directory_size) + " bytes) lies outside the " + std::to_string(size) +
                       "-byte file; the file may be truncated");
    }
    // Each directory header is at least 46 bytes; a count beyond that is corrupt, not a reason to allocate.
    if (entry_count > directory_size / 46) {
        throw ZipError("zip directory claims " + std::to_string(entry_count) + " entries in " +
                       std::to_string(directory_size) + " bytes");
    }

    entries_.reserve(entry_count);
    const uint64_t directory_end = directory_offset + directory_size;
    uint64_t at = directory_offset;
    for (uint64_t i = 0; i < entry_count; ++i) {
        if (!fits(at, 46, directory_end) || Cursor(archive, at).u32() != kCentralHeaderSignature) {
            throw ZipError("corrupt zip directory at entry " + std::to_string(i));
        }
        Cursor header(archive, at + 4);
        header.skip(4);  // versions
        const uint16_t flags = header.u16();
        ZipEntry entry;
        entry.method = header.u16();
        header.skip(4);  // time, date
        entry.crc32 = header.u32();
        entry.compressed_size = header.u32();
        entry.uncompressed_size = header.u32();
        const uint16_t name_length = header.u16();
        const uint16_t extra_length = header.u16();
        const uint16_t comment_length = header.u16();
        header.skip(8);  // disk, attributes
        uint64_t local_offset = header.u32();
        const uint64_t name_offset = at + 46;
        if (!fits(name_offset, uint64_t{name_length} + extra_length + comment_length, directory_end)) {
            throw ZipError("corrupt zip directory at entry " + std::to_string(i) +
                           ": name or extra field out of bounds");
        }
        entry.name.assign(reinterpret_cast<const char*>(archive.data() + name_offset), name_length);
        if (flags & 0x1) throw ZipError("zip entry " + in_quotes(entry.name) + " is encrypted");

        // The zip64 extra field holds, in order, only the fields whose 32-bit slot is saturated.
        uint64_t extra = name_offset + name_length;
        const uint64_t extra_end = extra + extra_length;
        while (extra + 4 <= extra_end) {
            Cursor field(archive, extra);
            const uint16_t id = field.u16();
            const uint16_t length = field.u16();
            if (!fits(extra + 4, length, extra_end))
                throw ZipError("zip entry " + in_quotes(entry.name) + ": corrupt extra field");
            if (id == 0x0001) {
                uint64_t left = length;
                auto take = [&](uint64_t& value) {
                    if (value != 0xFFFFFFFF) return;
                    if (left < 8) throw ZipError("zip entry " + in_quotes(entry.name) + ": short zip64 extra field");
                    value = field.u64();
                    left -= 8;
                };
                take(entry.uncompressed_size);
                take(entry.compressed_size);
                take(local_offset);
            }
            extra += 4 + uint64_t{length};
        }

        if (!fits(local_offset, 30, size) || Cursor(archive, local_offset).u32() != kLocalHeaderSignature) {
            throw ZipError("zip entry " + in_quotes(entry.name) +
                           ": local header out of bounds or corrupt; the file may be truncated");
        }
        Cursor local(archive, local_offset + 26);
        const uint64_t local_name_length = local.u16();
        const uint64_t local_extra_length = local.u16();
        entry.data_offset = local_offset + 30 + local_name_length + local_extra_length;
        if (!fits(entry.data_offset, entry.compressed_size, size)) {
            throw ZipError("truncated zip entry " + in_quotes(entry.name) + ": " +
                           std::to_string(entry.compressed_size) + " bytes expected at offset " +
                           std::to_string(entry.data_offset) + " of a " + std::to_string(size) + "-byte file");
        }
        entries_.push_back(std::move(entry));
        at = name_offset + name_length + extra_length + comment_length;
    }
}

const ZipEntry* ZipReader::find(std::string_view name) const {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ZipEntry& e) { return e.name == name; });
    return it == entries_.end() ? nullptr : &*it;
}

std::span<const std::byte> ZipReader::stored_data(const ZipEntry& entry) const {
    if (entry.method != 0) {
        throw ZipError("zip entry " + in_quotes(entry.name) + " is compressed (method " + std::to_string(entry.method) +
                       "); expected a stored entry");
    }
    if (entry.compressed_size != entry.uncompressed_size) {
        throw ZipError("stored zip entry " + in_quotes(entry.name) + " has compressed size " +
                       std::to_string(entry.compressed_size) + " but size " + std::to_string(entry.uncompressed_size));
    }
    if (!fits(entry.data_offset, entry.compressed_size, archive_.size())) {
        throw ZipError("truncated zip entry " + in_quotes(entry.name));
    }
    return archive_.subspan(entry.data_offset, entry.compressed_size);
}

std::vector<std::byte> ZipReader::extract(const ZipEntry& entry) const {
    if (!fits(entry.data_offset, entry.compressed_size, archive_.size())) {
        throw ZipError("truncated zip entry " + in_quotes(entry.name));
    }
    // zlib counts in 32 bits; nothing this reader extracts (arrays in an .npz) comes near that.
    if (entry.uncompressed_size >= (uint64_t{1} << 32) || entry.compressed_size >= (uint64_t{1} << 32)) {
        throw ZipError("zip entry " + in_quotes(entry.name) + " is too large to extract");
    }
    const auto input = archive_.subspan(entry.data_offset, entry.compressed_size);
    std::vector<std::byte> output;
    if (entry.method == 0) {
        output.assign(input.begin(), input.end());
    } else if (entry.method == 8) {
        // Sizes come from the archive; inflate into a buffer of that size and demand the exact length.
        output.resize(entry.uncompressed_size);
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            throw ZipError("cannot start inflating " + in_quotes(entry.name));
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        stream.next_out = reinterpret_cast<Bytef*>(output.data());
        stream.avail_out = static_cast<uInt>(output.size());
        const int status = inflate(&stream, Z_FINISH);
        const uint64_t produced = stream.total_out;
        inflateEnd(&stream);
        if (status != Z_STREAM_END || produced != entry.uncompressed_size) {
            throw ZipError("zip entry " + in_quotes(entry.name) + ": corrupt deflate data");
        }
    } else {
        throw ZipError("zip entry " + in_quotes(entry.name) + " uses compression method " +
                       std::to_string(entry.method) + "; expected stored (0) or deflate (8)");
    }
    const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(output.data()), static_cast<uInt>(output.size()));
    if (crc != entry.crc32) throw ZipError("zip entry " + in_quotes(entry.name) + ": CRC mismatch");
    return output;
}

}  // namespace lumaro::whisper
