// The lenient base64 decoder for audio sent by the page.
#pragma once

#include <string>
#include <string_view>

namespace lumaro {

// Standard alphabet (RFC 4648), never fails: the first "=" ends decoding,
// every byte outside the alphabet is skipped (white space, line breaks, and
// also the URL-safe "-" and "_"), and fewer than 8 pending bits at the end are
// dropped. For well-formed base64 this is the ordinary decoding.
std::string decode_base64(std::string_view text);

// The part of a data URL after its first comma; the whole text when there is
// no comma. The media type is not looked at.
std::string_view data_url_payload(std::string_view text);

}  // namespace lumaro
