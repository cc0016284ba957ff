#include "buffers.h"

#include <cstdint>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace lumaro::whisper {

namespace {

constexpr size_t kPage = 4096, kHugePage = size_t{2} << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

void* map_anonymous(size_t size) {
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) throw std::bad_alloc();
    return address;
}

}  // namespace

void* map_pages(size_t bytes, bool huge) {
    if (bytes == 0) return nullptr;
    const size_t size = round_up(bytes, kPage);
    if (!huge || size < kHugePage) return map_anonymous(size);
    // A huge page starts on a 2 MiB boundary: map a little more and give back the ends.
    const auto start = reinterpret_cast<uintptr_t>(map_anonymous(size + kHugePage));
    const uintptr_t aligned = round_up(start, kHugePage), end = start + size + kHugePage;
    if (aligned > start) ::munmap(reinterpret_cast<void*>(start), aligned - start);
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmap_pages(void* address, size_t bytes) noexcept {
    if (address != nullptr) ::munmap(address, round_up(bytes, kPage));
}

ReservedFloats::ReservedFloats(ReservedFloats&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ReservedFloats& ReservedFloats::operator=(ReservedFloats&& other) noexcept {
    if (this != &other) {
        unmap_pages(data_, size_ * sizeof(float));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void release_pages(const void* address, size_t bytes) noexcept {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(address) + page - 1) / page * page;
    const auto end = (reinterpret_cast<uintptr_t>(address) + bytes) / page * page;
    if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace lumaro::whisper
