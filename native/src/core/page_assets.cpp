#include "page_assets.h"

#include <algorithm>

#include <brotli/decode.h>

#include "common/percent.h"
#include "lumaro/base/utf8.h"

namespace lumaro {

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return base::utf8_lossy(bytes);
}

std::string resolve_page_path(std::string_view request_path, const std::function<bool(std::string_view)>& table_has) {
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    const std::string path = percent_decode_lossy(request_path);
    if (path.empty()) return std::string(kEntryPage);
    if (table_has(path)) return path;
    if (std::string with_html = path + ".html"; table_has(with_html)) return with_html;
    if (std::string with_index = path + "/index.html"; table_has(with_index)) return with_index;
    return std::string(kEntryPage);
}

const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> table, std::string_view path) {
    auto found = std::lower_bound(table.begin(), table.end(), path,
                                  [](const EmbeddedFile& file, std::string_view key) { return file.path < key; });
    if (found == table.end() || found->path != path) return nullptr;
    return &*found;
}

base::Result<std::string> decompress_embedded_file(const EmbeddedFile& file) {
    std::string out(file.original_size, '\0');
    size_t decoded_size = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(file.compressed_size, file.compressed, &decoded_size,
                                                               reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file.original_size) {
        return base::Error{"embedded file " + std::string(file.path) + " is corrupt"};
    }
    return out;
}

}  // namespace lumaro
