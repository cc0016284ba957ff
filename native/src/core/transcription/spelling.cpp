#include "transcription/spelling.h"

#include "transcription/commands.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lumaro/base/utf8.h"
#include "lumaro/model_files.h"
#include "lumaro/vocabulary.h"
#include "files/atomic_write.h"
#include "files/remembered_folders.h"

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

std::filesystem::path spelling_settings_file(std::string_view identifier) {
    return remembered_folders_file(identifier).parent_path() / "spelling.json";
}

std::optional<SetSpellingSettingsRequest> load_spelling_settings(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    const nlohmann::json saved = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    if (!saved.is_object()) return std::nullopt;
    SetSpellingSettingsRequest settings;
    for (auto [key, into] :
         {std::pair{"vocabulary", &settings.vocabulary}, std::pair{"replacements", &settings.replacements}})
        if (auto found = saved.find(key); found != saved.end() && found->is_string()) *into = found->get<std::string>();
    return settings;
}

void save_spelling_settings(const std::filesystem::path& file, const SetSpellingSettingsRequest& settings) {
    const nlohmann::json saved = {{"vocabulary", settings.vocabulary}, {"replacements", settings.replacements}};
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    if (auto written = write_file_atomically(file, saved.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        !written)
        std::fprintf(stderr, "lumaro-voice: the vocabulary and replacements are not kept: %s\n",
                     written.error().message.c_str());
}

}  // namespace lumaro
