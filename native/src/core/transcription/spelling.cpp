#include "transcription/spelling.h"

#include <algorithm>
#include <system_error>

#include "lumaro/base/utf8.h"
#include "lumaro/model_files.h"
#include "lumaro/vocabulary.h"

namespace lumaro {

std::vector<std::string> vocabulary_entries(std::string_view text) {
    std::vector<std::string> entries;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t end = std::min(text.find('\n', from), text.size());
        const std::string_view entry = base::trim_unicode_whitespace(text.substr(from, end - from));
        if (!entry.empty()) entries.emplace_back(entry);
        from = end + 1;
    }
    return entries;
}

size_t entries_fitting(const std::vector<std::string>& entries, const std::filesystem::path& model_folder) {
    size_t fitting = entries.size();
    for (const bool multilingual : {true, false}) {
        const std::filesystem::path file = model_folder / std::string(whisper::vocabulary_info(multilingual).file_name);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        if (const whisper::Result<size_t> counted = whisper::vocabulary_entries_fitting(entries, file))
            fitting = std::min(fitting, *counted);
    }
    return fitting;
}

void add_spelling(daemon::Request& request, const Spelling& spelling) {
    if (!spelling.vocabulary.empty()) {
        request.initial_prompt = whisper::vocabulary_prompt(spelling.vocabulary);
        request.carry_initial_prompt = true;
    }
    request.replacements = spelling.replacements;
}

}  // namespace lumaro
