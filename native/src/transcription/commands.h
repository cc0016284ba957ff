// The transcription commands and the model cache folder.
#pragma once

#include <filesystem>
#include <string>

#include "command_outcome.h"
#include "transcription/daemon_state.h"

namespace lumaro {

// Stores the page's audio (a data URL, or bare base64) in the temporary file
// and has it transcribed; the file stays open until the daemon has answered.
CommandOutcome transcribe_audio_base64(DaemonState& daemon, std::string audio_base64, std::string model_name,
                                       std::string language, std::string task);
// The daemon exchange on a file already on disk; the path is not checked here,
// the daemon reports a missing file.
CommandOutcome transcribe_local_file(DaemonState& daemon, std::string file_path, std::string model_name,
                                     std::string language, std::string task);
CommandOutcome get_model_folder_path();
CommandOutcome open_model_folder();

// Start-up step: copies tiny.pt from the resource folder into the model cache
// folder once, reporting on standard output or standard error.
void seed_tiny_model(const std::filesystem::path& resource_dir);

}  // namespace lumaro
