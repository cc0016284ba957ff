#pragma once
// Writes a random-weight checkpoint of given dims in the ordinary openai-whisper .pt layout (a stored
// zip with a protocol-2 pickle and one float16 storage per tensor), for benchmarks at real sizes.
#include <cstdint>
#include <filesystem>

#include "checkpoint.h"

namespace lumaro::whisper::tool {

// Throws std::runtime_error when the file cannot be written.
void write_random_checkpoint(const std::filesystem::path& path, const ModelDims& dims, uint64_t seed);

}  // namespace lumaro::whisper::tool
