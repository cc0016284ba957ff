// The lenient base64 decoder for audio sent by the page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaro {

// Standard alphabet (RFC 4648), never fails: the first "=" ends decoding,
// every byte outside the alphabet is skipped (white space, line breaks, and
// also the URL-safe "-" and "_"), and fewer than 8 pending bits at the end are
// dropped. For well-formed base64 this is the ordinary decoding.
std::string decode_base64(std::string_view text);

// The same, writing to `out` (room for text.size() * 3 / 4 + 2 bytes) and
// giving the count written. `out` may be text.data() itself: the output never
// overtakes the input.
size_t decode_base64_to(std::string_view text, char* out);

// The part of a data URL after its first comma; the whole text when there is
// no comma. The media type is not looked at.
std::string_view data_url_payload(std::string_view text);

// decode_base64(data_url_payload(data_url)), decoded in the data URL's own
// buffer: a 100 MB upload needs no second buffer, whose first touch alone
// costs more than the decoding.
std::string decode_data_url(std::string data_url);

}  // namespace lumaro
