#include "installed_layout.h"

#include <filesystem>

namespace lumaro {

InstalledPaths installed_paths(const std::string& program, const std::string& base_below_prefix) {
    const std::filesystem::path prefix = std::filesystem::path(program).parent_path().parent_path();
    const std::filesystem::path base = (prefix / base_below_prefix).lexically_normal();
    const std::filesystem::path scripts = base / "speech-to-text";
    return InstalledPaths{base.string(), (scripts / "whisper-env" / "bin" / "python").string(),
                          (scripts / "transcribe_daemon.py").string(), (scripts / "recorder.py").string()};
}

}  // namespace lumaro
