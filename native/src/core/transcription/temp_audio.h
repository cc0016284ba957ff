// The temporary file that audio from the page is written to before it is
// transcribed. One fixed name, overwritten by every call, never deleted.
#pragma once

#include <string>
#include <string_view>

#include "lumaro/base/result.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro {

inline constexpr std::string_view kTempAudioName = "talvik_temp_audio.webm";

// temp_dir() joined with kTempAudioName.
std::string temp_audio_path();

// Empties the file at `path` (creating it with 0666 less the umask when missing),
// writes `bytes` whole, and gives the still open descriptor. Shared temporary
// directories are writable by others, so a symbolic link at `path` is not
// followed, and an existing file of another user or a non-regular file is
// refused, untouched.
base::Result<base::UniqueFd> write_temp_audio(const std::string& path, std::string_view bytes);

}  // namespace lumaro
