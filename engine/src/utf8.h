#pragma once
#include <string>
#include <string_view>

namespace lumaro::whisper {

// Valid UTF-8 from arbitrary bytes: each maximal ill-formed subsequence becomes U+FFFD, which is
// what Python's bytes.decode("utf-8", errors="replace") gives.
std::string utf8_replace_invalid(std::string_view bytes);

}  // namespace lumaro::whisper
