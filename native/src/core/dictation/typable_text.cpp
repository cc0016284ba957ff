#include "dictation/typable_text.h"

#include "lumaro/base/utf8.h"

namespace lumaro {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

}  // namespace

std::vector<char32_t> typable_code_points(std::string_view utf8) {
    const std::string valid = base::utf8_lossy(utf8);
    std::vector<char32_t> out;
    std::string_view rest(valid);
    while (!rest.empty()) {
        const size_t length = base::utf8_sequence_length(rest);
        const char32_t c = base::utf8_code_point(rest.substr(0, length));
        rest.remove_prefix(length);
        if (!is_control(c)) out.push_back(c);
    }
    return out;
}

uint32_t keysym_for(char32_t code_point) {
    if ((code_point >= 0x20 && code_point < 0x7f) || (code_point >= 0xa0 && code_point <= 0xff)) return code_point;
    return 0x01000000u + static_cast<uint32_t>(code_point);
}

std::string utf8_of(const std::vector<char32_t>& code_points) {
    std::string out;
    for (char32_t c : code_points) base::append_utf8(out, c);
    return out;
}

}  // namespace lumaro
