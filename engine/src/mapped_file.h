#pragma once
// A read-only memory mapping of a whole file, owned and move-only.
#include <cstddef>
#include <filesystem>
#include <span>

namespace lumaro::whisper {

class MappedFile {
public:
    // Throws std::runtime_error naming the file and the failing call.
    static MappedFile open(const std::filesystem::path& path);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(address_), size_}; }

private:
    MappedFile(void* address, size_t size) : address_(address), size_(size) {}
    void* address_ = nullptr;
    size_t size_ = 0;
};

}  // namespace lumaro::whisper
