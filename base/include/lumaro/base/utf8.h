// Text from outside (child output, paths) made into valid UTF-8, and trimmed.
#pragma once

#include <string>
#include <string_view>

namespace lumaro::base {

// Copies `bytes`, replacing each invalid sequence with U+FFFD. A sequence is
// replaced as its maximal subpart (Unicode ch. 3, "U+FFFD Substitution of
// Maximal Subparts"): "\xE2\x82" then "A" gives one U+FFFD then "A". That is
// also what Python's bytes.decode("utf-8", errors="replace") gives.
std::string utf8_lossy(std::string_view bytes);

// Strips code points with the Unicode White_Space property (tabs, CR, LF,
// NBSP, the U+2000 spaces, ...) from both ends. Expects valid UTF-8; a broken
// sequence at either end counts as not white space.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// Length of the well-formed UTF-8 sequence at the front of `text`; 0 when the
// text is empty or starts ill-formed.
size_t utf8_sequence_length(std::string_view text);

// The code point of one well-formed sequence, as `utf8_sequence_length` measures it.
char32_t utf8_code_point(std::string_view sequence);

// Appends the UTF-8 sequence of a code point (a scalar value: no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace lumaro::base
