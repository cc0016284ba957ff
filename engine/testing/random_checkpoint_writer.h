#pragma once
// Writes a random-weight checkpoint of given dims in the ordinary openai-whisper .pt layout (a stored
// zip with a protocol-2 pickle and one float16 storage per tensor): at real sizes for benchmarks,
// small for tests.
#include <cstdint>
#include <filesystem>

#include "checkpoint.h"

namespace lumaro::whisper::test {

// Throws std::runtime_error when the file cannot be written.
void write_random_checkpoint(const std::filesystem::path& path, const ModelDims& dims, uint64_t seed);

// The large-v3 shape (128 mel bins, 51866 tokens) at a test's widths and depth.
ModelDims small_v3_dims();

}  // namespace lumaro::whisper::test
