// Percent-encoding as URIs carry it (RFC 3986), for the page's own addresses
// and for files dropped on the window.
#pragma once

namespace lumaro {

// The value of one hexadecimal digit, or -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace lumaro
