// The transcription commands and the model cache folder.
#pragma once

#include <filesystem>
#include <string>

#include "command_outcome.h"
#include "transcription/daemon_state.h"

namespace lumaro {

CommandOutcome transcribe_audio_base64(DaemonState& daemon, std::string audio_base64, std::string model_name,
                                       std::string language, std::string task);
CommandOutcome transcribe_local_file(DaemonState& daemon, std::string file_path, std::string model_name,
                                     std::string language, std::string task);
CommandOutcome get_model_folder_path();
CommandOutcome open_model_folder();

// Start-up step: copies resources/tiny.pt into the model cache folder once.
void seed_tiny_model(const std::filesystem::path& resource_dir);

}  // namespace lumaro
