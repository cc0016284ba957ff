// Recording from an input device and listing the input devices.
#pragma once

#include <string>

#include "capture/recording_state.h"
#include "command_outcome.h"
#include "script_paths.h"
#include "transcription/daemon_state.h"

namespace lumaro {

CommandOutcome start_native_recording(RecordingState& state, std::string device_index);
CommandOutcome stop_native_recording(RecordingState& state, DaemonState& daemon, std::string model_name,
                                     std::string language, std::string task);
CommandOutcome list_audio_devices(const ScriptPaths& paths);

}  // namespace lumaro
