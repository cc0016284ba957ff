// Saving a whole file so that a reader sees either the old file or the new
// one, never a part: the bytes go to a temporary file beside the target,
// reach the disk, and are renamed over it.
#pragma once

#include <filesystem>
#include <string_view>

#include "lumaro/base/result.h"

namespace lumaro {

// Writes `bytes` to `target`, replacing it if it exists (keeping its
// permissions). On failure nothing is left behind and an existing file is
// untouched; the error names the target and what the system said.
base::Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace lumaro
