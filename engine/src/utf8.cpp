#include "utf8.h"

#include <cstdint>

namespace lumaro::whisper {

std::string utf8_replace_invalid(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, which rules out overlongs, surrogates and
    // code points above U+10FFFF.
    int length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    int valid = 1;
    while (valid < length && i + static_cast<size_t>(valid) < bytes.size()) {
      const auto b = static_cast<uint8_t>(bytes[i + static_cast<size_t>(valid)]);
      const uint8_t lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
      if (b < lo || b > hi) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, static_cast<size_t>(length)));
    } else {
      out += kReplacement;  // one for the whole valid prefix of a cut-off sequence
    }
    i += static_cast<size_t>(valid);
  }
  return out;
}

}  // namespace lumaro::whisper
