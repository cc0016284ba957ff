#include "transcription/model_folder.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "lumaro/base/child_process.h"
#include "common/paths.h"
#include "lumaro/base/os_error.h"
#include "lumaro/base/utf8.h"

namespace lumaro {
namespace {

std::string error_code_text(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return base::os_error_text(code.value());
    }
    return code.message();
}

void append_hex(std::string& out, const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

}  // namespace

std::filesystem::path get_whisper_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return ".";
    std::string_view text(home);
    if (base::utf8_lossy(text) != text) return ".";
    return std::filesystem::path(text) / ".cache" / "whisper";
}

void open_folder_with(const std::filesystem::path& folder, const std::string& opener) {
    if (!path_exists(folder.string())) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
    }
    auto child = base::ChildProcess::spawn({.program = opener, .args = {base::utf8_lossy(folder.native())}});
    if (child) (void)child.value().wait();
}

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    while (!path.empty()) {
        size_t length = base::utf8_sequence_length(path);
        if (length == 0) {
            append_hex(out, "\\x%02X", static_cast<unsigned char>(path[0]));
            path.remove_prefix(1);
            continue;
        }
        if (length == 1) {
            char c = path[0];
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                        append_hex(out, "\\u{%x}", static_cast<unsigned char>(c));
                    else
                        out += c;
            }
        } else if (length == 2 && static_cast<unsigned char>(path[0]) == 0xC2 &&
                   static_cast<unsigned char>(path[1]) < 0xA0) {
            append_hex(out, "\\u{%x}", static_cast<unsigned char>(path[1]));  // C1 control character
        } else {
            out += path.substr(0, length);
        }
        path.remove_prefix(length);
    }
    return out + "\"";
}

void seed_tiny_model(const std::filesystem::path& resource_dir, std::ostream& out, std::ostream& err) {
    // Without a resolved resource folder there is nothing to look for.
    if (resource_dir.empty()) return;
    const std::filesystem::path resource = resource_dir / "tiny.pt";
    const std::filesystem::path folder = get_whisper_dir();

    if (!path_exists(resource.string())) {
        err << "Bundled tiny.pt resource not found at " << quote_path(resource.native()) << "\n" << std::flush;
        return;
    }
    const std::filesystem::path destination = folder / "tiny.pt";
    // Anything already there is the user's: never replaced, never examined.
    if (path_exists(destination.string())) return;

    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::error_code copy_error;
    std::filesystem::copy_file(resource, destination, copy_error);
    if (copy_error) {
        err << "Failed to copy bundled tiny.pt to cache: " << error_code_text(copy_error) << "\n" << std::flush;
        return;
    }
    out << "Successfully copied bundled tiny.pt to cache.\n" << std::flush;
}

}  // namespace lumaro
