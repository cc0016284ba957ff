// The page's choices for dictation, as it last sent them: kept for the process
// and in a small JSON file under the user's configuration folder, so that a
// dictation started before the page has loaded (the app started by
// `--dictate start`) uses them too.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "dictation/dictation.h"

namespace lumaro {

class DictationSettingsStore {
public:
    // `file` need not exist (the defaults are used) nor be readable JSON.
    explicit DictationSettingsStore(std::filesystem::path file);

    DictationSettings get() const;
    // A file that cannot be written is reported on standard error and costs
    // only the memory across runs.
    void set(DictationSettings settings);

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    DictationSettings settings_;
};

// <XDG_CONFIG_HOME, else ~/.config>/<identifier>/dictation.json
std::filesystem::path dictation_settings_file(std::string_view identifier);

}  // namespace lumaro
