// Owning handles for GLib values, so logic code never frees by hand.
#pragma once

#include <memory>

#include <glib-object.h>

namespace lumaro {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};

// A strong reference to a GObject of type T.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns ("transfer full").
template <typename T>
GObjectPtr<T> adopt_gobject(T* object) {
    return GObjectPtr<T>(object);
}

// Adds a reference of our own ("transfer none").
template <typename T>
GObjectPtr<T> ref_gobject(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectPtr<T>(object);
}

// A reference to a GLib value that is not a GObject, let go with `Free`.
template <typename T, void (*Free)(T*)>
struct FreeWith {
    void operator()(T* value) const {
        if (value != nullptr) Free(value);
    }
};
template <typename T, void (*Free)(T*)>
using GlibPtr = std::unique_ptr<T, FreeWith<T, Free>>;

using GBytesPtr = GlibPtr<GBytes, g_bytes_unref>;
using GSourcePtr = GlibPtr<GSource, g_source_unref>;
using GMainContextPtr = GlibPtr<GMainContext, g_main_context_unref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// For GError** out-parameters: `GErrorOut error; f(..., error.out()); if (error) ...`
class GErrorOut {
public:
    GError** out() { return &error_; }
    explicit operator bool() const { return error_ != nullptr; }
    const char* message() const { return error_ != nullptr ? error_->message : ""; }
    ~GErrorOut() {
        if (error_ != nullptr) g_error_free(error_);
    }

private:
    GError* error_ = nullptr;
};

}  // namespace lumaro
