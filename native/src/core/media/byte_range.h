// The one byte range an HTTP Range header asks of a file, as the media
// element sends them ("bytes=0-", "bytes=1000-1999", "bytes=-500").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumaro {

struct ByteRange {
    uint64_t first = 0;
    uint64_t length = 0;  // never 0 for a range that is answered
    uint64_t last() const { return first + length - 1; }
};

enum class RangeAnswer {
    whole,          // no usable Range: 200 with the whole file
    partial,        // 206 with `range`
    unsatisfiable,  // 416: the range starts past the end
};

struct RangeRequest {
    RangeAnswer answer = RangeAnswer::whole;
    ByteRange range;
};

// Reads `header` (absent when the request has none) against a file of `size`
// bytes. A header this server does not understand (another unit, several
// ranges, garbage) is ignored as RFC 9110 allows, and the whole file is sent.
RangeRequest read_range(std::optional<std::string_view> header, uint64_t size);

}  // namespace lumaro
