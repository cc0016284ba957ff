#pragma once
// The words and names a user wants spelt right, given to the decoder as its initial prompt.
//
//   std::vector<std::string> words{"Lumaro Rorev", "Kubernetes"};
//   TranscribeParams params;
//   params.initial_prompt = vocabulary_prompt(words);   // "Lumaro Rorev, Kubernetes"
//   params.carry_initial_prompt = true;                 // ahead of the previous text in every window
//
// The decoder's prompt holds at most n_text_ctx / 2 - 1 tokens. A longer initial prompt keeps its
// first words and drops the rest (Transcript::prompt_dropped says which); the reference would keep
// its last tokens instead, which for a list means losing the words put first.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "lumaro/whisper.h"

namespace lumaro::whisper {

// n_text_ctx / 2 - 1 for every official model (n_text_ctx 448).
inline constexpr int32_t kPromptTokens = 223;

// The entries, trimmed, empty ones left out, joined by ", ".
std::string vocabulary_prompt(std::span<const std::string> entries);

// How many entries, from the first, fit in a prompt of `budget` tokens as the vocabulary file
// (multilingual.tiktoken or gpt2.tiktoken) counts them.
Result<size_t> vocabulary_entries_fitting(std::span<const std::string> entries,
                                          const std::filesystem::path& tiktoken_file, int32_t budget = kPromptTokens);

}  // namespace lumaro::whisper
