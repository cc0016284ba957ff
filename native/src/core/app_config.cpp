#include "app_config.h"

#include <cstdlib>

#include "common/paths.h"

namespace lumaro {

bool is_page_origin(std::string_view uri) {
    const std::string prefix = std::string(kPageScheme) + "://";
    if (uri.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = uri.substr(prefix.size());
    const size_t authority_end = rest.find_first_of("/?#");
    // The authority must be the bare host: no user information, no port.
    return rest.substr(0, authority_end) == kPageHost;
}

std::string web_data_folder(std::string_view identifier) {
    std::string base;
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr && *data_home != '\0') {
        base = data_home;
    } else {
        base = home_folder() + "/.local/share";
    }
    return base + "/" + std::string(identifier);
}

}  // namespace lumaro

#include <filesystem>

namespace lumaro {

std::string resource_folder(const std::string& program_path) {
    namespace fs = std::filesystem;
    const fs::path program_dir = fs::path(program_path).parent_path();
    const fs::path installed = program_dir.parent_path() / "share" / "lumaro-rorev" / "resources";
    std::error_code error;
    if (fs::is_directory(installed, error)) return installed.string();
    return (program_dir / "resources").string();
}

}  // namespace lumaro
