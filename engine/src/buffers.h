#pragma once
// Large float buffers in anonymous mappings of their own: they go back to the system when freed
// (malloc may keep a freed block for reuse), and pages never written take no memory at all.
#include <cstddef>
#include <vector>

namespace lumaro::whisper {

// bytes of zeroed memory in a mapping of its own; with huge true on huge pages where the kernel
// offers them for the asking (fewer TLB misses on arrays read end to end, but memory is then taken
// 2 MiB at a time). Throws std::bad_alloc.
void* map_pages(size_t bytes, bool huge);
void unmap_pages(void* address, size_t bytes) noexcept;
// Gives back the whole pages inside [address, address + bytes) of a private mapping, which is left
// mapped: nothing may read them again.
void release_pages(const void* address, size_t bytes) noexcept;

template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(map_pages(n * sizeof(T), true)); }
    void deallocate(T* p, size_t n) noexcept { unmap_pages(p, n * sizeof(T)); }
    friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

// For buffers of a megabyte or more (each takes whole pages) that are written end to end.
using Floats = std::vector<float, PageAllocator<float>>;

// n zero floats whose pages take memory only once written: a cache sized for the whole context
// costs what the positions decoded so far fill.
class ReservedFloats {
public:
    ReservedFloats() = default;
    // huge as for map_pages: only for storage that is written end to end.
    explicit ReservedFloats(size_t n, bool huge = false)
        : data_(static_cast<float*>(map_pages(n * sizeof(float), huge))), size_(n) {}
    ReservedFloats(ReservedFloats&& other) noexcept;
    ReservedFloats& operator=(ReservedFloats&& other) noexcept;
    ReservedFloats(const ReservedFloats&) = delete;
    ReservedFloats& operator=(const ReservedFloats&) = delete;
    ~ReservedFloats() { unmap_pages(data_, size_ * sizeof(float)); }

    float* data() { return data_; }
    const float* data() const { return data_; }
    size_t size() const { return size_; }

private:
    float* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace lumaro::whisper
