#include "capture/commands.h"

namespace lumaro {

CommandOutcome start_native_recording(RecordingState&, std::string) {
    return CommandOutcome::failure("start_native_recording is not implemented yet");
}

CommandOutcome stop_native_recording(RecordingState&, DaemonState&, std::string, std::string, std::string) {
    return CommandOutcome::failure("stop_native_recording is not implemented yet");
}

CommandOutcome list_audio_devices(const ScriptPaths&) {
    return CommandOutcome::failure("list_audio_devices is not implemented yet");
}

}  // namespace lumaro
