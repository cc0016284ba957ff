#pragma once
// Whisper's byte-level BPE tokenizer over a .tiktoken vocabulary, with the special tokens appended
// after the last rank in the reference's order:
//   <|endoftext|> <|startoftranscript|> <|xx|>... <|translate|> <|transcribe|> <|startoflm|>
//   <|startofprev|> <|nospeech|> <|notimestamps|> <|0.00|> ... <|30.00|>
// The layout follows from n_vocab (51864 .en, 51865 multilingual, 51866 large-v3 with 100 languages).
//
//   auto tokenizer = Tokenizer::load(cache / "multilingual.tiktoken", dims.n_vocab);
//   auto prompt = tokenizer.sot_sequence("en", "transcribe");
//   std::string text = tokenizer.decode(sampled);
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumaro::whisper {

class TokenizerError : public std::runtime_error {
    using runtime_error::runtime_error;
};

// The reference's language list: code, English name, in token order (100 entries; a model uses
// the first num_languages of them).
const std::vector<std::pair<std::string_view, std::string_view>>& whisper_languages();

class Tokenizer {
public:
    // n_vocab from the checkpoint's dims decides the layout. Throws TokenizerError when the file is
    // unreadable or malformed, or when n_vocab does not fit the vocabulary.
    static Tokenizer load(const std::filesystem::path& tiktoken_file, int32_t n_vocab);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;
    ~Tokenizer();

    bool multilingual() const { return multilingual_; }
    int32_t num_languages() const { return num_languages_; }
    int32_t n_vocab() const { return n_vocab_; }

    int32_t eot() const { return eot_; }
    int32_t sot() const { return eot_ + 1; }
    int32_t translate() const { return sot() + 1 + num_languages_; }
    int32_t transcribe() const { return translate() + 1; }
    int32_t sot_lm() const { return translate() + 2; }
    int32_t sot_prev() const { return translate() + 3; }
    int32_t no_speech() const { return translate() + 4; }
    int32_t no_timestamps() const { return translate() + 5; }
    int32_t timestamp_begin() const { return translate() + 6; }
    int32_t timestamp_end() const { return timestamp_begin() + 1500; }

    int32_t language_token(std::string_view code) const;  // -1 when not a language of this model
    std::string_view language_code(int32_t token) const;  // "" when not a language token
    const std::vector<int32_t>& all_language_tokens() const { return language_tokens_; }

    // [sot] for English-only models; [sot, language, task] for multilingual ones (language omitted
    // when not given: it is detected first). task is "transcribe" or "translate".
    std::vector<int32_t> sot_sequence(std::optional<std::string_view> language, std::string_view task) const;

    std::vector<int32_t> encode(std::string_view text) const;  // ordinary text, no special tokens
    // Drops tokens >= timestamp_begin; special tokens below it render by name ("<|en|>"); invalid
    // UTF-8 becomes U+FFFD as Python's errors="replace" does.
    std::string decode(std::span<const int32_t> tokens) const;
    // Timestamps render as "<|1.08|>".
    std::string decode_with_timestamps(std::span<const int32_t> tokens) const;
    // The raw bytes of one token (a special token's name); empty for an id outside the vocabulary.
    std::string token_bytes(int32_t token) const;

    // Symbols and punctuation the reference suppresses so that speakers' names and sound
    // descriptions are not transcribed; sorted.
    std::vector<int32_t> non_speech_tokens() const;

private:
    Tokenizer();
    struct Bpe;
    std::string bytes_of(int32_t token) const;
    std::vector<int32_t> compute_non_speech_tokens() const;

    std::unique_ptr<Bpe> bpe_;
    bool multilingual_ = false;
    int32_t num_languages_ = 0;
    int32_t n_vocab_ = 0;
    int32_t eot_ = 0;
    std::vector<int32_t> language_tokens_;
    std::vector<int32_t> non_speech_tokens_;  // computed once at load: decoding asks for it every window
};

}  // namespace lumaro::whisper
