#include "prompt_budget.h"

#include <algorithm>
#include <optional>

#include "decoding.h"
#include "lumaro/vocabulary.h"

namespace lumaro::whisper {

namespace {

// " " + text, as the prompt is encoded; written out because GCC 12 warns falsely on the operator.
std::string spaced(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    out += ' ';
    out += text;
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where each word after the first begins its run of spaces, and the text's end: cutting at one of
// these keeps whole words.
std::vector<size_t> word_ends(std::string_view text) {
    std::vector<size_t> ends;
    for (size_t i = 1; i < text.size(); ++i)
        if (is_space(text[i]) && !is_space(text[i - 1])) ends.push_back(i);
    ends.push_back(text.size());
    return ends;
}

// The largest count in [0, n] for which fits(count) holds, fits being true up to some count and
// false after it (more words never take fewer tokens).
template <typename Fits>
size_t largest_fitting(size_t n, const Fits& fits) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

}  // namespace

FittedPrompt fit_prompt(const Tokenizer& tk, std::string_view text, int32_t budget) {
    const std::string whole = strip(text);
    FittedPrompt out{tk.encode(spaced(whole)), {}};
    if (out.tokens.size() <= static_cast<size_t>(std::max(budget, 0))) return out;
    const std::vector<size_t> ends = word_ends(whole);
    const auto encoded = [&](size_t words) {
        return words == 0 ? std::vector<int32_t>{}
                          : tk.encode(spaced(std::string_view(whole).substr(0, ends[words - 1])));
    };
    const size_t kept = largest_fitting(
        ends.size(), [&](size_t words) { return encoded(words).size() <= static_cast<size_t>(std::max(budget, 0)); });
    out.tokens = encoded(kept);
    out.dropped = strip(std::string_view(whole).substr(kept == 0 ? 0 : ends[kept - 1]));
    return out;
}

std::string vocabulary_prompt(std::span<const std::string> entries) {
    std::string out;
    for (const std::string& entry : entries) {
        const std::string word = strip(entry);
        if (word.empty()) continue;
        if (!out.empty()) out += ", ";
        out += word;
    }
    return out;
}

Result<size_t> vocabulary_entries_fitting(std::span<const std::string> entries,
                                          const std::filesystem::path& tiktoken_file, int32_t budget) {
    std::optional<Tokenizer> tk;
    // The layout only decides the special tokens, which a prompt of ordinary text never meets.
    for (const int32_t n_vocab : {51865, 51864}) {
        try {
            tk.emplace(Tokenizer::load(tiktoken_file, n_vocab));
            break;
        } catch (const TokenizerError& e) {
            if (n_vocab == 51864)
                return Error{ErrorCode::vocabulary,
                             "cannot read the vocabulary " + tiktoken_file.string() + ": " + e.what()};
        }
    }
    return largest_fitting(entries.size(), [&](size_t n) {
        return tk->encode(spaced(vocabulary_prompt(entries.first(n)))).size() <=
               static_cast<size_t>(std::max(budget, 0));
    });
}

}  // namespace lumaro::whisper
