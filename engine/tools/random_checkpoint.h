#pragma once
// Random-weight checkpoints of the real models' sizes, for benchmarks.
#include <map>
#include <string>

#include "checkpoint.h"
#include "random_checkpoint_writer.h"

namespace lumaro::whisper::tool {

using test::write_random_checkpoint;

// The real models' dims by name: every name in the model table (lumaro/model_files.h).
const std::map<std::string, ModelDims>& real_model_sizes();

}  // namespace lumaro::whisper::tool
