#pragma once
// The official model and vocabulary files: where they come from, their SHA-256, and fetching them
// into the model cache folder.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::whisper {

struct ModelInfo {
    std::string_view name;       // "tiny", "base.en", "large-v3", ...
    std::string_view file_name;  // "tiny.pt"; "large" shares "large-v3.pt"
    std::string_view url;
    std::string_view sha256;  // lowercase hex of the whole file
    bool english_only = false;
    // The cross-attention heads word timings follow, "layer:head" separated by spaces; empty: the
    // default heads (the last half of the decoder layers).
    std::string_view alignment_heads;
};

struct VocabularyInfo {
    std::string_view file_name;  // "multilingual.tiktoken", "gpt2.tiktoken"
    std::string_view url;
    std::string_view sha256;
};

// "tiny" ... "large" (= large-v3), "turbo" (= large-v3-turbo); nullptr when unknown.
const ModelInfo* find_model(std::string_view name);
const std::vector<ModelInfo>& official_models();
const VocabularyInfo& vocabulary_info(bool multilingual);

class ModelFileError : public std::runtime_error {
    using runtime_error::runtime_error;
};

struct DownloadOptions {
    // Empty: the official addresses. Otherwise files are fetched from <base_url>/<file_name>, so tests
    // can serve them from 127.0.0.1.
    std::string base_url;
    std::function<void(int percent)> progress;  // called as the percentage grows, 0..100
};

// A file in cache_dir with the right SHA-256 is used as it is. Otherwise it is downloaded under a
// temporary name in cache_dir, its SHA-256 checked, and renamed into place only when complete; a
// mismatching file is deleted and reported, never used. Throws ModelFileError (a user-facing message).
std::filesystem::path ensure_model_file(const ModelInfo& model, const std::filesystem::path& cache_dir,
                                        const DownloadOptions& options);
std::filesystem::path ensure_vocabulary(bool multilingual, const std::filesystem::path& cache_dir,
                                        const DownloadOptions& options);

}  // namespace lumaro::whisper
