#include "page_scheme.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_config.h"
#include "glib_ptr.h"
#include "media/byte_range.h"
#include "media/commands.h"
#include "media/media_library.h"
#include "media_stream.h"

namespace lumaro {

namespace {

struct SchemeData {
    std::span<const EmbeddedFile> files;
    const MediaLibrary* media;
};

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Without explicit headers the page sees none at all, not even the type.
void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status, const char* reason,
                 const std::string& media_type, const std::vector<std::pair<const char*, std::string>>& extra = {}) {
    auto response = adopt_gobject(webkit_uri_scheme_response_new(stream, length));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", media_type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    for (const auto& [name, value] : extra) soup_message_headers_append(headers, name, value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_text(WebKitURISchemeRequest* request, int status, const char* reason) {
    static constexpr char kBody[] = "";
    auto stream = adopt_gobject(g_memory_input_stream_new_from_data(kBody, 0, nullptr));
    finish_with(request, stream.get(), 0, status, reason, "text/plain");
}

// A file the library serves, by byte range: opened, seeked and handed to
// WebKit as a stream, so no more of it than WebKit's read buffer is ever in memory.
void serve_media(WebKitURISchemeRequest* request, const MediaLibrary* media, std::string_view token) {
    const std::optional<std::filesystem::path> file = media != nullptr ? media->resolve(token) : std::nullopt;
    if (!file) {
        finish_with_text(request, 404, "Not Found");
        return;
    }
    auto gfile = adopt_gobject(g_file_new_for_path(file->c_str()));
    GErrorOut error;
    auto input = adopt_gobject(g_file_read(gfile.get(), nullptr, error.out()));
    if (!input) {
        finish_with_text(request, 404, "Not Found");
        return;
    }
    auto info = adopt_gobject(
        g_file_input_stream_query_info(input.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, error.out()));
    if (!info) {
        finish_with_text(request, 500, "Internal Server Error");
        return;
    }
    const auto size = static_cast<uint64_t>(g_file_info_get_size(info.get()));
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_header = asked != nullptr ? soup_message_headers_get_one(asked, "Range") : nullptr;
    const RangeRequest range =
        read_range(range_header != nullptr ? std::optional<std::string_view>(range_header) : std::nullopt, size);
    const std::string type = audio_media_type(*file);
    const std::string total = std::to_string(size);

    if (range.answer == RangeAnswer::unsatisfiable) {
        auto empty = adopt_gobject(g_memory_input_stream_new());
        finish_with(request, empty.get(), 0, 416, "Range Not Satisfiable", type,
                    {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes */" + total}});
        return;
    }
    if (range.answer == RangeAnswer::whole) {
        finish_with(request, G_INPUT_STREAM(input.get()), static_cast<gint64>(size), 200, "OK", type,
                    {{"Accept-Ranges", "bytes"}});
        return;
    }
    if (!g_seekable_seek(G_SEEKABLE(input.get()), static_cast<goffset>(range.range.first), G_SEEK_SET, nullptr,
                         error.out())) {
        finish_with_text(request, 500, "Internal Server Error");
        return;
    }
    auto limited = adopt_gobject(limited_input_stream_new(G_INPUT_STREAM(input.get()), range.range.length));
    finish_with(request, limited.get(), static_cast<gint64>(range.range.length), 206, "Partial Content", type,
                {{"Accept-Ranges", "bytes"},
                 {"Content-Range", "bytes " + std::to_string(range.range.first) + "-" +
                                       std::to_string(range.range.last()) + "/" + total}});
}

void page_scheme_request_cb(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* data = static_cast<const SchemeData*>(user_data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_page_origin(uri)) {
        finish_with_error(request, "unknown host");
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    if (const std::string_view asked = raw_path != nullptr ? raw_path : ""; is_media_path(asked)) {
        serve_media(request, data->media, media_token_of_path(asked));
        return;
    }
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

    finish_with(request, stream.get(), length, 200, "OK", std::string(file->media_type));
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> files, const MediaLibrary* media) {
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), page_scheme_request_cb,
                                           new SchemeData{files, media},
                                           [](gpointer data) { delete static_cast<SchemeData*>(data); });
    // A secure origin, so the page may use the clipboard and other secure-context APIs.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace lumaro
