// Recording from an input device and listing the input devices.
#pragma once

#include "app_services.h"
#include "command_outcome.h"
#include "commands.h"

namespace lumaro {

CommandOutcome handle(AppServices& app, StartRecordingRequest request);
// Ends the recording and has the file transcribed.
CommandOutcome handle(AppServices& app, StopRecordingRequest request);
CommandOutcome handle(AppServices& app, ListAudioDevicesRequest request);

}  // namespace lumaro
