#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sys/stat.h>

namespace lumaro {

bool path_exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

std::string temp_dir() {
    // An empty TMPDIR would make the temporary files relative to the working
    // directory, and the daemon expects an absolute audio path; treat it as unset.
    const char* value = std::getenv("TMPDIR");
    if (value != nullptr && value[0] != '\0') return value;
    return "/tmp";
}

}  // namespace lumaro
