/*
 * Implements a GIO filter stream that counts down from a limit and reports end of stream at zero,
 * even when the base has more to give. The factory sets the count after construction, and GIO's
 * reads then arrive at the one overridden read function.
 */
#include "media_stream.h"

#include <algorithm>

extern "C" {

struct LumaroLimitedStream {
    GFilterInputStream parent_instance;
    guint64 remaining;
};

struct LumaroLimitedStreamClass {
    GFilterInputStreamClass parent_class;
};

G_DEFINE_TYPE(LumaroLimitedStream, lumaro_limited_stream, G_TYPE_FILTER_INPUT_STREAM)

static gssize lumaro_limited_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                         GError** error) {
    auto* self = reinterpret_cast<LumaroLimitedStream*>(stream);
    if (self->remaining == 0) return 0;
    // With 100 bytes left and 4096 asked for, the base is asked for 100.
    count = static_cast<gsize>(std::min<guint64>(count, self->remaining));
    GInputStream* base = g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(stream));
    const gssize got = g_input_stream_read(base, buffer, count, cancellable, error);
    // A short read subtracts what actually arrived; an error (-1) or an early end (0) leaves the
    // count alone.
    if (got > 0) self->remaining -= static_cast<guint64>(got);
    return got;
}

static void lumaro_limited_stream_class_init(LumaroLimitedStreamClass* klass) {
    // Only the blocking read: GInputStream runs it on a worker thread for
    // WebKit's asynchronous reads, so the disk is never read on the window's thread.
    G_INPUT_STREAM_CLASS(klass)->read_fn = lumaro_limited_stream_read;
}

static void lumaro_limited_stream_init(LumaroLimitedStream* self) { self->remaining = 0; }

}  // extern "C"

namespace lumaro {

GInputStream* limited_input_stream_new(GInputStream* base, uint64_t limit) {
    // Closing this stream closes the base too. Until the limit is set below, init's zero makes it
    // read as ended.
    auto* stream = static_cast<LumaroLimitedStream*>(
        g_object_new(lumaro_limited_stream_get_type(), "base-stream", base, "close-base-stream", TRUE, nullptr));
    stream->remaining = limit;
    return G_INPUT_STREAM(stream);
}

}  // namespace lumaro
