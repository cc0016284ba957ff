// The characters of a text that may be typed, and the X keysym of each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

// The code points of `utf8`, in order, without control characters (C0, DEL,
// C1) and with each invalid sequence as U+FFFD: what a typist sends.
std::vector<char32_t> typable_code_points(std::string_view utf8);

// The keysym that types `code_point`: Latin-1 has keysyms of the same number,
// every other character the Unicode keysym 0x01000000 + code point.
uint32_t keysym_for(char32_t code_point);

// `code_points` back as UTF-8.
std::string utf8_of(const std::vector<char32_t>& code_points);

}  // namespace lumaro
