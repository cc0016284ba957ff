#include "lumaro/base/utf8.h"

#include <cstdint>

namespace lumaro::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence at the front of `rest`, or the length of
// its maximal subpart negated (at least 1) when it is ill-formed.
int sequence_length(std::string_view rest) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(rest[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    int needed;
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) second_low = 0xA0;   // overlong
        if (lead == 0xED) second_high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) second_low = 0x90;   // overlong
        if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i <= needed; ++i) {
        if (static_cast<size_t>(i) >= rest.size()) return -i;
        unsigned char next = byte(i);
        bool fits = i == 1 ? (next >= second_low && next <= second_high) : is_continuation(next);
        if (!fits) return -i;
    }
    return needed + 1;
}

bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t ascii_end = i;
        while (ascii_end < bytes.size() && static_cast<unsigned char>(bytes[ascii_end]) < 0x80) ++ascii_end;
        out.append(bytes.substr(i, ascii_end - i));
        i = ascii_end;
        if (i == bytes.size()) break;
        int length = sequence_length(bytes.substr(i));
        if (length > 0) {
            out.append(bytes.substr(i, static_cast<size_t>(length)));
            i += static_cast<size_t>(length);
        } else {
            out.append(kReplacement);
            i += static_cast<size_t>(-length);
        }
    }
    return out;
}

size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    int length = sequence_length(text);
    return length > 0 ? static_cast<size_t>(length) : 0;
}

std::string_view trim_unicode_whitespace(std::string_view utf8) {
    while (!utf8.empty()) {
        int length = sequence_length(utf8);
        if (length <= 0 || !is_white_space(utf8_code_point(utf8.substr(0, static_cast<size_t>(length))))) break;
        utf8.remove_prefix(static_cast<size_t>(length));
    }
    while (!utf8.empty()) {
        size_t start = utf8.size() - 1;
        while (start > 0 && utf8.size() - start < 4 && is_continuation(static_cast<unsigned char>(utf8[start])))
            --start;
        std::string_view last = utf8.substr(start);
        if (sequence_length(last) != static_cast<int>(last.size()) || !is_white_space(utf8_code_point(last))) break;
        utf8.remove_suffix(last.size());
    }
    return utf8;
}

char32_t utf8_code_point(std::string_view sequence) {
    const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size()) {
        case 1: return byte(0);
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace lumaro::base
