#include "files/remembered_folders.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "files/atomic_write.h"

namespace lumaro {

namespace {

// Anything unreadable counts as nothing remembered: the file is only a convenience.
nlohmann::json read_folders(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::string text(std::istreambuf_iterator<char>(in), {});
    nlohmann::json folders = nlohmann::json::parse(text, nullptr, false);
    return folders.is_object() ? folders : nlohmann::json::object();
}

}  // namespace

RememberedFolders::RememberedFolders(std::filesystem::path file) : file_(std::move(file)) {}

std::string RememberedFolders::folder(std::string_view purpose) const {
    std::lock_guard lock(mutex_);
    const nlohmann::json folders = read_folders(file_);
    auto found = folders.find(std::string(purpose));
    if (found == folders.end() || !found->is_string()) return {};
    std::string folder = found->get<std::string>();
    std::error_code error;
    // A folder removed since, or on a disk no longer mounted, opens nowhere useful.
    if (folder.empty() || folder.front() != '/' || !std::filesystem::is_directory(folder, error)) return {};
    return folder;
}

void RememberedFolders::remember_file(std::string_view purpose, const std::filesystem::path& chosen_file) {
    const std::filesystem::path folder = chosen_file.parent_path();
    if (folder.empty()) return;
    std::lock_guard lock(mutex_);
    nlohmann::json folders = read_folders(file_);
    if (folders.value(std::string(purpose), std::string()) == folder.string()) return;
    folders[std::string(purpose)] = folder.string();
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    const std::string text = folders.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (auto saved = write_file_atomically(file_, text); !saved) {
        std::fprintf(stderr, "lumaro-voice: the last folder will be forgotten at exit: %s\n",
                     saved.error().message.c_str());
    }
}

std::filesystem::path remembered_folders_file(std::string_view identifier) {
    std::filesystem::path base;
    if (const char* config_home = std::getenv("XDG_CONFIG_HOME"); config_home != nullptr && *config_home == '/') {
        base = config_home;
    } else {
        base = std::filesystem::path(home_folder()) / ".config";
    }
    return base / std::string(identifier) / "folders.json";
}

}  // namespace lumaro
