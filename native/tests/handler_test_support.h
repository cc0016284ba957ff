// Command handlers called as the app calls them, over the test's own states.
#pragma once

#include <gtest/gtest.h>

#include "app_services.h"
#include "capture/commands.h"
#include "speech/commands.h"
#include "transcription/commands.h"

namespace lumaro::testing_support {

// For handlers that must not transcribe anything.
class NoTranscriber final : public Transcriber {
public:
    CommandOutcome transcribe_file(TranscribeFileRequest request) override {
        ADD_FAILURE() << "unexpected transcription of " << request.file_path;
        return CommandOutcome::failure("no transcriber here");
    }
};

inline CommandOutcome start_recording(RecordingState& state, std::string device_index) {
    NoTranscriber none;
    AppServices app{state, none, state.paths()};
    return handle(app, StartRecordingRequest{std::move(device_index)});
}

inline CommandOutcome stop_recording(RecordingState& state, DaemonState& daemon, StopRecordingRequest request) {
    DaemonTranscriber transcriber(daemon);
    AppServices app{state, transcriber, state.paths()};
    return handle(app, std::move(request));
}

inline CommandOutcome list_devices(const ScriptPaths& paths) {
    RecordingState state(paths);
    NoTranscriber none;
    AppServices app{state, none, paths};
    return handle(app, ListAudioDevicesRequest{});
}

// For handlers that use no state of the app's.
template <typename Request>
CommandOutcome call_stateless(Request request) {
    const ScriptPaths none;
    RecordingState recording(none);
    NoTranscriber no_transcriber;
    AppServices app{recording, no_transcriber, none};
    return handle(app, std::move(request));
}

}  // namespace lumaro::testing_support
