#pragma once
// An initial prompt cut to the decoder's prompt budget at a word, keeping its beginning.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer.h"

namespace lumaro::whisper {

struct FittedPrompt {
    std::vector<int32_t> tokens;  // " " + the kept words, encoded
    std::string dropped;          // the words left out, trimmed; empty when all fit
};

// The first words of `text` (split at white space) whose tokens fit in `budget`.
FittedPrompt fit_prompt(const Tokenizer& tokenizer, std::string_view text, int32_t budget);

}  // namespace lumaro::whisper
