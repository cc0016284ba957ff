// Recording from an input device and listing the input devices.
#pragma once

#include <string>

#include "app_services.h"
#include "commands.h"

namespace lumaro {

CommandResult<std::string> handle(AppServices& app, StartRecordingRequest request);
// Starts a recording as above and has it transcribed while it is made
// (live_recording.cpp); live-text events carry the text until the stop.
CommandResult<std::string> handle(AppServices& app, StartLiveRecordingRequest request);
// Ends the recording and has the file transcribed.
CommandResult<TranscriptionReply> handle(AppServices& app, StopRecordingRequest request);
// The recorder script's list, its text passed on unchanged.
CommandResult<DeviceListReply> handle(AppServices& app, ListAudioDevicesRequest request);

// The file every recording goes to, replaced each time and never deleted.
std::string recording_wav_path();

}  // namespace lumaro
