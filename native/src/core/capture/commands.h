// Recording from an input device and listing the input devices.
#pragma once

#include "app_services.h"
#include "command_outcome.h"
#include "commands.h"

namespace lumaro {

CommandOutcome handle(AppServices& app, StartRecordingRequest request);
// Starts a recording as above and has it transcribed while it is made
// (live_recording.cpp); live-text events carry the text until the stop.
CommandOutcome handle(AppServices& app, StartLiveRecordingRequest request);
// Ends the recording and has the file transcribed.
CommandOutcome handle(AppServices& app, StopRecordingRequest request);
CommandOutcome handle(AppServices& app, ListAudioDevicesRequest request);

}  // namespace lumaro
