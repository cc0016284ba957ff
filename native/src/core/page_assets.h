// The page's built files, carried in the program Brotli-compressed, and how a
// request path finds one of them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumaro/base/result.h"

namespace lumaro {

struct EmbeddedFile {
    std::string_view path;        // "/index.html", "/assets/index-abc123.js"
    std::string_view media_type;  // "text/html", ...
    const unsigned char* compressed;
    size_t compressed_size;
    size_t original_size;
};

// The table generated from dist/ when the app is built. Sorted by path.
std::span<const EmbeddedFile> embedded_files();

inline constexpr std::string_view kEntryPage = "/index.html";

// Decodes %XX escapes; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// Which table entry answers a request path (without query): one trailing "/"
// dropped, percent-decoded, then the path itself, with ".html", with
// "/index.html", and finally the entry page.
std::string resolve_page_path(std::string_view request_path, const std::function<bool(std::string_view)>& table_has);

const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> table, std::string_view path);

// The file's original bytes.
base::Result<std::string> decompress_embedded_file(const EmbeddedFile& file);

}  // namespace lumaro
