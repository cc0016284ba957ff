#pragma once
// The official model and vocabulary files: where they come from, their SHA-256, and fetching them
// into the model cache folder; also what the models manager does with them (delete, import).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/model_dims.h"
#include "lumaro/whisper.h"

namespace lumaro::whisper {

// One row of the model table (model_files.cpp): everything the engine, the app and the page know
// of an official model. Adding a model is adding a row there.
struct ModelInfo {
    std::string_view name;   // "tiny", "base.en", "large-v3", ...
    std::string_view label;  // as the models manager shows it: "Base English", "Large (v3)"
    // Another row whose file this name stands for ("large" is "large-v3"); the fields that describe
    // the file are then that row's.
    std::string_view alias_of;
    std::string_view sha256;  // lowercase hex of the whole file; its address is derived from it
    uint64_t size_bytes = 0;  // of the whole file; 0 where the table does not know it
    bool multilingual = true;
    // The cross-attention heads word timings follow, "layer:head" separated by spaces; empty: the
    // default heads (the last half of the decoder layers).
    std::string_view alignment_heads;
    ModelDims dims;      // for checkpoints written at the real sizes (the bench)
    bool listed = true;  // shown by the models manager; an alias's long name is not
    // Its place in the page's model menu, from 1, and the text it has there; 0: not in the menu.
    int menu = 0;
    std::string_view menu_label;

    // Filled in from the above when the table is made.
    std::string file_name;  // "tiny.pt"; "large" shares "large-v3.pt"
    std::string url;        // the official address
};

struct VocabularyInfo {
    std::string_view file_name;  // "multilingual.tiktoken", "gpt2.tiktoken"
    std::string_view url;
    std::string_view sha256;
};

// "tiny" ... "large" (= large-v3), "turbo" (= large-v3-turbo); nullptr when unknown.
const ModelInfo* find_model(std::string_view name);
// The table, in its order.
const std::vector<ModelInfo>& official_models();
const VocabularyInfo& vocabulary_info(bool multilingual);

struct DownloadStatus {
    enum class State { running, verifying };
    State state = State::running;
    uint64_t received_bytes = 0;  // of the whole file, a resumed part included
    uint64_t total_bytes = 0;     // 0 while unknown
    double bytes_per_second = 0;
    std::string note;  // why a download starts over, else empty
};

struct DownloadOptions {
    // Empty: the official addresses. Otherwise files are fetched from <base_url>/<file_name>, so tests
    // can serve them from 127.0.0.1.
    std::string base_url;
    std::function<void(int percent)> progress;  // called as the percentage grows, 0..100
    // Names the download in messages; empty: the model's name, or the vocabulary's file name.
    std::string label;
    // Called at most once per status_interval while data comes, and at each change of state.
    std::function<void(const DownloadStatus&)> status;
    std::chrono::milliseconds status_interval{100};
    // Read between blocks of data; when it turns true the download fails with ErrorCode::cancelled,
    // keeping its partial file for a resume.
    const std::atomic<bool>* cancel = nullptr;
    // No byte for this long ends the download ("stalled"); the connection's set-up has its own bound.
    std::chrono::milliseconds stall_timeout{20000};
    std::chrono::milliseconds connect_timeout{20000};
    // Bytes free for an unprivileged user in a folder; empty: asked of the file system (statvfs).
    std::function<uint64_t(const std::filesystem::path&)> free_space;
};

// A file in cache_dir with the right SHA-256 is used as it is. Otherwise it is downloaded into
// <file_name>.part in cache_dir, resuming what an earlier attempt left there (an HTTP range
// request), its SHA-256 checked over the whole file, and renamed into place only when it matches;
// a file that fails the check is deleted and fetched once more from the start. A download that
// breaks off (dropped connection, stall, cancel) keeps its part. Proxies come from the environment
// (http_proxy, https_proxy, no_proxy). Fails (ErrorCode::download, or cancelled) with a user-facing
// message naming the model: "The download of "base" stalled (no data for 20 s)".
Result<std::filesystem::path> ensure_model_file(const ModelInfo& model, const std::filesystem::path& cache_dir,
                                                const DownloadOptions& options);
Result<std::filesystem::path> ensure_vocabulary(bool multilingual, const std::filesystem::path& cache_dir,
                                                const DownloadOptions& options);

// Where a download of file_name keeps what it has so far.
std::filesystem::path partial_download_path(const std::filesystem::path& cache_dir, std::string_view file_name);

// Bytes free for an unprivileged user in the file system holding folder (its nearest existing
// parent when it does not exist yet); 0 when it cannot be asked.
uint64_t free_space_of(const std::filesystem::path& folder);

// "139 MB" (binary megabytes), rounded up or down.
std::string megabytes_text(uint64_t bytes, bool round_up);

// Whether the file is the model's: its size (when the table knows it) and its SHA-256.
// Fails (ErrorCode::model) when it cannot be read.
Result<bool> matches_official_file(const std::filesystem::path& file, const ModelInfo& model);

// Removes the model's file and any partial download of it. Returns the bytes freed. "large" and
// "large-v3" (and "turbo" and "large-v3-turbo") share one file. Fails (ErrorCode::internal) naming
// the file the system would not remove.
Result<uint64_t> delete_model_file(const ModelInfo& model, const std::filesystem::path& cache_dir);

// Whether `name` can name a checkpoint of the user's own in the model folder: a file name without
// its ".pt", of letters, digits, '.', '_' and '-', not starting with '.'; never a path.
bool own_model_name(std::string_view name);

// A checkpoint of the user's own: a readable Whisper .pt file in the model folder whose name is no
// official model's file.
struct OwnModel {
    std::string name;  // the file's name without ".pt"
    std::filesystem::path file;
    uint64_t size_bytes = 0;
    bool multilingual = true;
};

// The user's own checkpoints in cache_dir, by name; files that cannot be read as Whisper models
// are left out.
std::vector<OwnModel> own_models(const std::filesystem::path& cache_dir);

// Copies source (a .pt file) into cache_dir under its own name after checking that it is a readable
// Whisper checkpoint and, when its name is an official model's file, that it is that file (SHA-256).
// Written under a temporary name and renamed into place, so a failed copy leaves nothing. Returns
// the destination. Fails (ErrorCode::model) naming the file.
Result<std::filesystem::path> import_model_file(const std::filesystem::path& source,
                                                const std::filesystem::path& cache_dir);

}  // namespace lumaro::whisper
