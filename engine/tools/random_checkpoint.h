#pragma once
// Writes a random-weight checkpoint of given dims in the ordinary openai-whisper .pt layout (a stored
// zip with a protocol-2 pickle and one float16 storage per tensor), for benchmarks at real sizes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "checkpoint.h"

namespace lumaro::whisper::tool {

// The real models' dims by name: every name in the model table (lumaro/model_files.h).
const std::map<std::string, ModelDims>& real_model_sizes();

// Throws std::runtime_error when the file cannot be written.
void write_random_checkpoint(const std::filesystem::path& path, const ModelDims& dims, uint64_t seed);

}  // namespace lumaro::whisper::tool
