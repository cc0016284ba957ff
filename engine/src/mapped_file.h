#pragma once
// A whole file's bytes in memory, owned and move-only: mapped from the file, or read into memory.
#include <cstddef>
#include <filesystem>
#include <span>

namespace lumaro::whisper {

class MappedFile {
public:
    // Throws std::runtime_error naming the file and the failing call.
    static MappedFile open(const std::filesystem::path& path);
    // The same bytes read whole into anonymous memory on huge pages: slower to open, faster to
    // stream through again and again (no page walk every 4 KiB).
    static MappedFile read(const std::filesystem::path& path);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(address_), size_}; }

private:
    // Either way the bytes are one mapping of their own, which munmap gives back.
    MappedFile(void* address, size_t size) : address_(address), size_(size) {}
    void* address_ = nullptr;
    size_t size_ = 0;
};

}  // namespace lumaro::whisper
