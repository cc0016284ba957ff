// A stream that gives at most a set number of bytes of another, so a range
// answer ends where its Content-Range says; WebKit reads a scheme's stream to
// its end whatever length the response declares.
#pragma once

#include <cstdint>

#include <gio/gio.h>

namespace lumaro {

// Takes a reference to `base`; reads pass through until `limit` bytes were given.
GInputStream* limited_input_stream_new(GInputStream* base, uint64_t limit);

}  // namespace lumaro
