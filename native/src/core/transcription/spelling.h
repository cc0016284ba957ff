// The user's vocabulary and replacements, as every daemon request carries them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/daemon_protocol.h"
#include "lumaro/replacements.h"

namespace lumaro {

struct Spelling {
    std::vector<std::string> vocabulary;  // the entries that fit the engine's prompt
    std::vector<whisper::Replacement> replacements;
};

// The page's vocabulary text: one entry a line, trimmed, blank lines left out.
std::vector<std::string> vocabulary_entries(std::string_view text);

// How many entries, from the first, fit the engine's prompt as every vocabulary
// file in `model_folder` counts them (models differ in theirs); all of them when
// no such file is there yet, the engine then cutting the prompt itself.
size_t entries_fitting(const std::vector<std::string>& entries, const std::filesystem::path& model_folder);

// The vocabulary as the prompt ahead of every window, and the replacements.
void add_spelling(daemon::Request& request, const Spelling& spelling);

}  // namespace lumaro
