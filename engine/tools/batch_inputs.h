#pragma once
// What one `lumaro-whisper batch` process works on: the inputs (files, folders searched for media,
// manifests of paths), each named by its path below its root, and the share of them one shard takes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/result.h"

namespace lumaro::whisper::tool {

// The path in double quotes, for messages. Built by appending: GCC 12 warns falsely (-Wrestrict)
// about "literal" + a temporary string.
std::string quoted(const std::filesystem::path& p);

struct BatchInput {
    std::filesystem::path path;  // as it is opened
    // Its path below its root, '/'-separated: mirrored under --output_dir and hashed for the shards.
    std::string name;
    // Set when it cannot be worked on at all (a folder that cannot be read, two inputs for one output).
    std::optional<std::string> problem;
};

struct InputRequest {
    std::vector<std::string> paths;                 // files and folders from the command line
    std::optional<std::filesystem::path> manifest;  // one path a line
    // Names are taken below this folder; unset: a folder's files below that folder, a file by its name.
    std::optional<std::filesystem::path> root;
};

// Audio and video files by their extension, the media types ffmpeg reads; only folders are searched
// with it: a file named on its own is taken whatever its name.
bool is_media_file_name(const std::filesystem::path& path);

// Every input in order (a folder's files sorted by name); the same file given twice counts once.
// Fails, for a usage error, on a manifest that cannot be read or a path outside --root.
base::Result<std::vector<BatchInput>> list_inputs(const InputRequest& request);

// Where the outputs of an input go, without the format's extension: below --output_dir as its name
// says, or beside the input.
std::filesystem::path output_stem(const BatchInput& input, const std::optional<std::filesystem::path>& output_dir);

// Marks every input whose outputs would be another input's as a problem, both of them: neither may
// win by the order of the list.
void mark_shared_outputs(std::vector<BatchInput>& inputs, const std::optional<std::filesystem::path>& output_dir);

struct Shard {
    uint64_t index = 0, count = 1;
    std::string from = "--shard";  // what said which shard this is, for the run's first line
};

// 64-bit FNV-1a: stable across runs, machines and builds, which std::hash is not promised to be.
uint64_t fnv1a_64(std::string_view bytes);

// An input belongs to shard fnv1a_64(name) % count.
bool in_shard(const BatchInput& input, const Shard& shard);

// "I/N" with 0 <= I < N.
base::Result<Shard> parse_shard(const std::string& text);

// The shard from --shard, else from a Slurm job array (SLURM_ARRAY_TASK_ID, _COUNT, _MIN, _STEP),
// else from a Kubernetes indexed Job (JOB_COMPLETION_INDEX, with shards_given as the Job's
// completions), else the whole list. Fails, for a usage error, on values that do not make a shard.
base::Result<Shard> choose_shard(const std::optional<Shard>& given, std::optional<uint64_t> shards_given,
                                 const std::function<const char*(const char*)>& environment);

}  // namespace lumaro::whisper::tool
