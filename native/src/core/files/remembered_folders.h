// The folders the file dialogs last chose, so the next dialog opens there:
// kept for the process and in a small JSON file under the user's
// configuration folder, so they also outlive it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace lumaro {

class RememberedFolders {
public:
    // `file` need not exist; its folder is created when there is something to keep.
    explicit RememberedFolders(std::filesystem::path file);

    // The folder last remembered under `purpose` ("audio", "save"), if it
    // still exists; empty otherwise. Safe from any thread.
    std::string folder(std::string_view purpose) const;

    // Remembers the folder holding `chosen_file` under `purpose`. A file that
    // cannot be written is reported on standard error and costs only the
    // memory across runs.
    void remember_file(std::string_view purpose, const std::filesystem::path& chosen_file);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

// <XDG_CONFIG_HOME, else ~/.config>/<identifier>/folders.json
std::filesystem::path remembered_folders_file(std::string_view identifier);

}  // namespace lumaro
