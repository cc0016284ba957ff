#include "transcription/base64.h"

#include <array>
#include <cstdint>

namespace lumaro {
namespace {

constexpr uint8_t kSkip = 0x40;
constexpr uint8_t kStop = 0x80;

constexpr std::array<uint8_t, 256> make_table() {
    std::array<uint8_t, 256> table{};
    table.fill(kSkip);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    table['='] = kStop;
    return table;
}

constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

size_t decode_base64_to(std::string_view text, char* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    auto* dst = reinterpret_cast<unsigned char*>(out);
    auto* const start = dst;
    uint32_t pending = 0;
    int pending_bits = 0;
    while (p < end) {
        // Fast path: four alphabet characters on a byte boundary give three bytes.
        // Skipped and stopping bytes have bit 6 or 7 set, so one OR tests all four.
        // All four are read before any byte is written, which in-place decoding needs.
        while (pending_bits == 0 && end - p >= 4) {
            uint32_t a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
            if (((a | b | c | d) & (kSkip | kStop)) != 0) break;
            uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
            dst[0] = static_cast<unsigned char>(group >> 16);
            dst[1] = static_cast<unsigned char>(group >> 8);
            dst[2] = static_cast<unsigned char>(group);
            dst += 3;
            p += 4;
        }
        if (p == end) break;
        uint8_t value = kTable[*p++];
        if (value == kStop) break;
        if (value == kSkip) continue;
        pending = (pending << 6) | value;
        pending_bits += 6;
        if (pending_bits >= 8) {
            pending_bits -= 8;
            *dst++ = static_cast<unsigned char>(pending >> pending_bits);
            pending &= (1u << pending_bits) - 1;
        }
    }
    return static_cast<size_t>(dst - start);
}

std::string decode_base64(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 2, '\0');
    out.resize(decode_base64_to(text, out.data()));
    return out;
}

std::string_view data_url_payload(std::string_view text) {
    size_t comma = text.find(',');
    return comma == std::string_view::npos ? text : text.substr(comma + 1);
}

std::string decode_data_url(std::string data_url) {
    size_t decoded = decode_base64_to(data_url_payload(data_url), data_url.data());
    data_url.resize(decoded);
    return data_url;
}

}  // namespace lumaro
