#include "transcription/commands.h"

namespace lumaro {

CommandOutcome transcribe_audio_base64(DaemonState&, std::string, std::string, std::string, std::string) {
    return CommandOutcome::failure("transcribe_audio_base64 is not implemented yet");
}

CommandOutcome transcribe_local_file(DaemonState&, std::string, std::string, std::string, std::string) {
    return CommandOutcome::failure("transcribe_local_file is not implemented yet");
}

CommandOutcome get_model_folder_path() { return CommandOutcome::failure("get_model_folder_path is not implemented yet"); }

CommandOutcome open_model_folder() { return CommandOutcome::failure("open_model_folder is not implemented yet"); }

void seed_tiny_model(const std::filesystem::path&) {}

}  // namespace lumaro
