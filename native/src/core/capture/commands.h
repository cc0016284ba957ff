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
// What Record refuses while a dictation holds the microphone.
inline constexpr const char* kDictationHoldsRecording =
    "Dictation is listening: stop it (or press Escape) before recording here.";

// The same start and stop for a dictation, which holds the recording itself
// and has its own transcriber for the final text.
CommandResult<std::string> start_recording(AppServices& app, const std::string& device_index);
CommandResult<TranscriptionReply> stop_recording(AppServices& app, StopRecordingRequest request,
                                                 Transcriber& transcriber);
// The recorder script's list, its text passed on unchanged.
CommandResult<DeviceListReply> handle(AppServices& app, ListAudioDevicesRequest request);

// The file every recording goes to, replaced each time and never deleted.
std::string recording_wav_path();

}  // namespace lumaro
