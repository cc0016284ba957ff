#include "dictation/dictation_progress.h"

#include <sstream>
#include <vector>

#include "lumaro/base/utf8.h"

namespace lumaro {
namespace {

std::vector<std::string> words_of(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(std::move(word));
    return words;
}

}  // namespace

std::string DictationProgress::piece(std::string addition) {
    if (addition.empty()) return {};
    std::string out = text_.empty() ? separator_ : std::string();
    text_ += addition;
    return out + addition;
}

std::string DictationProgress::next(std::string_view committed) {
    const std::string_view text = base::trim_unicode_whitespace(committed);
    if (text.size() <= text_.size() || !text.starts_with(text_)) return {};
    return piece(std::string(text.substr(text_.size())));
}

std::string DictationProgress::rest(std::string_view final_text) {
    const std::string_view text = base::trim_unicode_whitespace(final_text);
    if (text.starts_with(text_)) return piece(std::string(text.substr(text_.size())));
    const std::vector<std::string> typed = words_of(text_);
    const std::vector<std::string> words = words_of(text);
    std::string addition;
    for (size_t i = typed.size(); i < words.size(); ++i) addition += " " + words[i];
    return piece(std::move(addition));
}

}  // namespace lumaro
