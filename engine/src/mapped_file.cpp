#include "mapped_file.h"

#include "buffers.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaro::whisper {

namespace {

std::runtime_error system_error(const std::filesystem::path& path, const char* what) {
    return std::runtime_error("cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

namespace {

// An open regular file and its size; throws as MappedFile::open does.
struct RegularFile {
    explicit RegularFile(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0) throw system_error(path, "open");
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            auto error = system_error(path, "stat");
            ::close(fd);
            throw error;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            throw std::runtime_error("cannot read " + path.string() + ": not a regular file");
        }
        size = static_cast<size_t>(st.st_size);
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile() { ::close(fd); }
    int fd;
    size_t size = 0;
};

}  // namespace

MappedFile MappedFile::open(const std::filesystem::path& path) {
    const RegularFile file(path);
    if (file.size == 0) return MappedFile(nullptr, 0);
    void* address = ::mmap(nullptr, file.size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    // The mapping keeps the file alive; the descriptor is closed on return.
    if (address == MAP_FAILED) throw system_error(path, "map");
    return MappedFile(address, file.size);
}

MappedFile MappedFile::read(const std::filesystem::path& path) {
    const RegularFile file(path);
    if (file.size == 0) return MappedFile(nullptr, 0);
    MappedFile bytes(map_pages(file.size, true), file.size);
    auto* at = static_cast<char*>(bytes.address_);
    for (size_t done = 0; done < file.size;) {
        const ssize_t got = ::pread(file.fd, at + done, file.size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw system_error(path, "read");
        if (got == 0) throw std::runtime_error("cannot read " + path.string() + ": it shrank while being read");
        done += static_cast<size_t>(got);
    }
    return bytes;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (address_ != nullptr) ::munmap(address_, size_);
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (address_ != nullptr) ::munmap(address_, size_);
}

}  // namespace lumaro::whisper
