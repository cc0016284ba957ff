#include "page_scheme.h"

#include <string>

#include "app_config.h"
#include "glib_ptr.h"

namespace lumaro {

namespace {

struct SchemeData {
    std::span<const EmbeddedFile> files;
};

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void page_scheme_request_cb(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* data = static_cast<const SchemeData*>(user_data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_page_origin(uri)) {
        finish_with_error(request, "unknown host");
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string path = resolve_page_path(raw_path != nullptr ? raw_path : "", [&](std::string_view key) {
        return find_embedded_file(data->files, key) != nullptr;
    });
    const EmbeddedFile* file = find_embedded_file(data->files, path);
    if (file == nullptr) {
        finish_with_error(request, "the page is missing from this build");
        return;
    }
    base::Result<std::string> content = decompress_embedded_file(*file);
    if (!content) {
        finish_with_error(request, content.error().message);
        return;
    }
    auto* bytes_owner = new std::string(std::move(content).value());
    GBytesPtr bytes(g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(), [](gpointer owner) { delete static_cast<std::string*>(owner); },
        bytes_owner));
    auto stream = adopt_gobject(g_memory_input_stream_new_from_bytes(bytes.get()));
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes.get()));

    auto response = adopt_gobject(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    const std::string media_type(file->media_type);
    webkit_uri_scheme_response_set_content_type(response.get(), media_type.c_str());
    // Without explicit headers the page sees none at all, not even the type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", media_type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> files) {
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), page_scheme_request_cb, new SchemeData{files},
                                           [](gpointer data) { delete static_cast<SchemeData*>(data); });
    // A secure origin, so the page may use the clipboard and other secure-context APIs.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace lumaro
