#include "tokenizer.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <array>
#include <climits>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "lumaro/base/utf8.h"

namespace lumaro::whisper {

namespace {

// The reference's pre-tokenizer (GPT-2's): contractions, letters, numbers, other symbols, spaces.
constexpr std::string_view kPattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Ranks in the vocabulary files of each layout (multilingual.tiktoken, gpt2.tiktoken).
constexpr int32_t kSpecialCountBeforeLanguages = 2;  // endoftext, startoftranscript
constexpr int32_t kSpecialCountAfterLanguages = 6;   // translate ... notimestamps
constexpr int32_t kTimestampCount = 1501;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool base64_decode(std::string_view text, std::string& out) {
    out.clear();
    uint32_t buffer = 0;
    int bits = 0;
    size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding != 0) return false;
        const int v = base64_value(c);
        if (v < 0) return false;
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Python's decoder is lenient about padding; the multilingual file writes the empty token as "=".
    return (text.size() - padding) % 4 != 1 && padding <= 2;
}

// Lets the rank table be searched with string_views of the text, without a copy per lookup.
struct BytesHash {
    using is_transparent = void;
    size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
};

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

struct Tokenizer::Bpe {
    std::vector<std::string> token_bytes;  // by rank
    std::unordered_map<std::string, int32_t, BytesHash, std::equal_to<>> ranks;
    std::vector<std::string> special_names;  // by id - eot
    std::unique_ptr<pcre2_code, CodeDeleter> pattern;

    int32_t rank_of(std::string_view bytes) const {
        const auto it = ranks.find(bytes);
        return it == ranks.end() ? -1 : it->second;
    }

    // tiktoken's merge: repeatedly join the adjacent pair whose joined bytes have the lowest rank.
    void merge(std::string_view piece, std::vector<int32_t>& out) const {
        if (const int32_t whole = rank_of(piece); whole >= 0) {
            out.push_back(whole);
            return;
        }
        std::vector<size_t> starts(piece.size() + 1);
        for (size_t i = 0; i <= piece.size(); ++i) starts[i] = i;
        auto pair_rank = [&](size_t i) {
            if (i + 2 >= starts.size()) return std::numeric_limits<int32_t>::max();
            const int32_t r = rank_of(piece.substr(starts[i], starts[i + 2] - starts[i]));
            return r < 0 ? std::numeric_limits<int32_t>::max() : r;
        };
        std::vector<int32_t> pair_ranks(starts.size());
        for (size_t i = 0; i < starts.size(); ++i) pair_ranks[i] = pair_rank(i);
        while (starts.size() > 2) {
            size_t best = 0;
            int32_t best_rank = std::numeric_limits<int32_t>::max();
            for (size_t i = 0; i + 2 < starts.size(); ++i) {
                if (pair_ranks[i] < best_rank) {
                    best_rank = pair_ranks[i];
                    best = i;
                }
            }
            if (best_rank == std::numeric_limits<int32_t>::max()) break;
            starts.erase(starts.begin() + static_cast<ptrdiff_t>(best) + 1);
            pair_ranks.erase(pair_ranks.begin() + static_cast<ptrdiff_t>(best) + 1);
            pair_ranks[best] = pair_rank(best);
            if (best > 0) pair_ranks[best - 1] = pair_rank(best - 1);
        }
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            const int32_t r = rank_of(piece.substr(starts[i], starts[i + 1] - starts[i]));
            // Every single byte has a rank in a byte-level vocabulary; load() checks that.
            out.push_back(r);
        }
    }
};

Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::load(const std::filesystem::path& tiktoken_file, int32_t n_vocab) {
    const std::string label = tiktoken_file.filename().string();
    std::ifstream in(tiktoken_file, std::ios::binary);
    if (!in) throw TokenizerError("cannot read the vocabulary file " + tiktoken_file.string());
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    Tokenizer tokenizer;
    tokenizer.bpe_ = std::make_unique<Bpe>();
    Bpe& bpe = *tokenizer.bpe_;
    bpe.token_bytes.reserve(50257);
    bpe.ranks.reserve(50257);
    std::string bytes;
    size_t line_number = 0;
    for (size_t at = 0; at < content.size();) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos) end = content.size();
        const std::string_view line(content.data() + at, end - at);
        at = end + 1;
        ++line_number;
        if (line.empty()) continue;
        const auto space = line.find(' ');
        long long rank = -1;
        if (space != std::string_view::npos) {
            const char* first = line.data() + space + 1;
            const char* last = line.data() + line.size();
            const auto [ptr, ec] = std::from_chars(first, last, rank);
            if (ec != std::errc() || ptr != last) rank = -1;
        }
        if (rank < 0 || !base64_decode(line.substr(0, space), bytes)) {
            throw TokenizerError("vocabulary " + label + " line " + std::to_string(line_number) +
                                 ": expected 'base64 rank'");
        }
        if (rank != static_cast<long long>(bpe.token_bytes.size())) {
            throw TokenizerError("vocabulary " + label + " line " + std::to_string(line_number) + ": rank " +
                                 std::to_string(rank) + "; expected " + std::to_string(bpe.token_bytes.size()));
        }
        bpe.ranks.emplace(bytes, static_cast<int32_t>(rank));
        bpe.token_bytes.push_back(bytes);
    }
    for (int b = 0; b < 256; ++b) {
        if (bpe.ranks.count(std::string(1, static_cast<char>(b))) == 0) {
            throw TokenizerError("vocabulary " + label + " lacks the single byte " + std::to_string(b));
        }
    }

    tokenizer.n_vocab_ = n_vocab;
    tokenizer.multilingual_ = n_vocab >= 51865;
    tokenizer.num_languages_ = n_vocab - 51765 - (tokenizer.multilingual_ ? 1 : 0);
    tokenizer.eot_ = static_cast<int32_t>(bpe.token_bytes.size());
    const int32_t languages = tokenizer.num_languages_;
    const int32_t expected =
        tokenizer.eot_ + kSpecialCountBeforeLanguages + languages + kSpecialCountAfterLanguages + kTimestampCount;
    if (languages < 1 || languages > static_cast<int32_t>(whisper_languages().size()) || expected != n_vocab) {
        throw TokenizerError(
            "vocabulary " + label + " has " + std::to_string(tokenizer.eot_) +
            " tokens, which does not fit a model with n_vocab " + std::to_string(n_vocab) +
            (tokenizer.multilingual_ ? "; expected multilingual.tiktoken" : "; expected gpt2.tiktoken"));
    }

    bpe.special_names = {"<|endoftext|>", "<|startoftranscript|>"};
    for (int32_t i = 0; i < languages; ++i) {
        bpe.special_names.push_back("<|" + std::string(whisper_languages()[static_cast<size_t>(i)].first) + "|>");
        tokenizer.language_tokens_.push_back(tokenizer.sot() + 1 + i);
    }
    for (const char* name :
         {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"}) {
        bpe.special_names.emplace_back(name);
    }
    for (int i = 0; i < kTimestampCount; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
        bpe.special_names.emplace_back(text);
    }

    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    bpe.pattern.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                                    PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr));
    if (!bpe.pattern) throw TokenizerError("cannot compile the pre-tokenizer pattern");
    tokenizer.non_speech_tokens_ = tokenizer.compute_non_speech_tokens();
    return tokenizer;
}

int32_t Tokenizer::language_token(std::string_view code) const {
    const auto& languages = whisper_languages();
    for (int32_t i = 0; i < num_languages_; ++i) {
        if (languages[static_cast<size_t>(i)].first == code) return sot() + 1 + i;
    }
    return -1;
}

std::string_view Tokenizer::language_code(int32_t token) const {
    const int32_t index = token - sot() - 1;
    if (index < 0 || index >= num_languages_) return {};
    return whisper_languages()[static_cast<size_t>(index)].first;
}

std::vector<int32_t> Tokenizer::sot_sequence(std::optional<std::string_view> language, std::string_view task) const {
    std::vector<int32_t> sequence{sot()};
    if (!multilingual_) return sequence;  // English-only models take no language or task token
    if (language) {
        const int32_t token = language_token(*language);
        if (token < 0) throw TokenizerError("unknown language '" + std::string(*language) + "'");
        sequence.push_back(token);
    }
    if (task == "transcribe") {
        sequence.push_back(transcribe());
    } else if (task == "translate") {
        sequence.push_back(translate());
    } else {
        throw TokenizerError("unknown task '" + std::string(task) + "'; expected transcribe or translate");
    }
    return sequence;
}

std::vector<int32_t> Tokenizer::encode(std::string_view input) const {
    // The pattern needs valid UTF-8; the reference only ever sees valid text.
    const std::string text = base::utf8_lossy(input);
    std::vector<int32_t> tokens;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(bpe_->pattern.get(), nullptr));
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t offset = 0;
    while (offset < text.size()) {
        const int rc = pcre2_match(bpe_->pattern.get(), subject, text.size(), offset, 0, match.get(), nullptr);
        if (rc < 0) break;  // cannot happen: the last alternatives match any remaining character class
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
        const size_t start = ovector[0], end = ovector[1];
        if (end == start) {  // no empty matches in this pattern; guard against looping anyway
            ++offset;
            continue;
        }
        bpe_->merge(std::string_view(text).substr(start, end - start), tokens);
        offset = end;
    }
    return tokens;
}

std::string Tokenizer::bytes_of(int32_t token) const {
    if (token < 0) return {};
    if (token < eot_) return bpe_->token_bytes[static_cast<size_t>(token)];
    const auto index = static_cast<size_t>(token - eot_);
    return index < bpe_->special_names.size() ? bpe_->special_names[index] : std::string();
}

std::string Tokenizer::token_bytes(int32_t token) const { return bytes_of(token); }

std::string Tokenizer::decode(std::span<const int32_t> tokens) const {
    std::string bytes;
    for (const int32_t token : tokens) {
        if (token < timestamp_begin()) bytes += bytes_of(token);
    }
    return base::utf8_lossy(bytes);
}

std::string Tokenizer::decode_with_timestamps(std::span<const int32_t> tokens) const {
    std::string bytes;
    for (const int32_t token : tokens) bytes += bytes_of(token);
    return base::utf8_lossy(bytes);
}

std::vector<int32_t> Tokenizer::non_speech_tokens() const { return non_speech_tokens_; }

std::vector<int32_t> Tokenizer::compute_non_speech_tokens() const {
    // The reference's list: symbols that would show speaker names or sound descriptions, alone or after
    // a space; of the musical symbols, also the first token of a multi-token encoding.
    static constexpr std::array<std::string_view, 47> kSymbols = {
        "\"",  "#",  "(",  ")",  "*",   "+",  "/",  ":",   ";",   "<",  "=",  ">",  "@",  "[",   "\\",  "]",
        "^",   "_",  "`",  "{",  "|",   "}",  "~",  "「",  "」",  "『", "』", "<<", ">>", "<<<", ">>>", "--",
        "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪",  "♪♪♪"};
    static constexpr std::array<std::string_view, 7> kMusical = {"♩", "♪", "♫", "♬", "♭", "♮", "♯"};
    std::set<int32_t> result{encode(" -").at(0), encode(" '").at(0)};
    auto add = [&](std::string_view symbol, bool any_length) {
        std::string spaced(" ");
        spaced += symbol;
        for (const std::string& text : {std::string(symbol), spaced}) {
            const auto tokens = encode(text);
            if (!tokens.empty() && (tokens.size() == 1 || any_length)) result.insert(tokens[0]);
        }
    };
    for (const auto symbol : kSymbols) add(symbol, false);
    for (const auto symbol : kMusical) add(symbol, true);
    return {result.begin(), result.end()};
}

}  // namespace lumaro::whisper
