// start_live_recording: an ordinary start, then the recording's file followed
// by the transcriber. The stop (recording_commands.cpp) takes the final text.
#include "capture/commands.h"
#include "events.h"

namespace lumaro {

CommandResult<std::string> handle(AppServices& app, StartLiveRecordingRequest request) {
    CommandResult<std::string> started =
        handle(app, StartRecordingRequest{.device_index = std::move(request.device_index)});
    if (!started) return started;
    std::optional<std::string> wav_path = app.recording.wav_path();
    if (!wav_path) return started;
    EventSink& events = app.events;
    // Without a live transcription the recording still goes on, and its stop
    // transcribes it whole.
    app.recording.store_live(app.transcriber.start_live({.file_path = std::move(*wav_path),
                                                         .model_name = std::move(request.model_name),
                                                         .language = std::move(request.language),
                                                         .task = std::move(request.task),
                                                         .loop_guard = request.loop_guard,
                                                         .faster_less_exact = request.faster_less_exact},
                                                        [&events](const LiveTextEvent& text) { emit(events, text); }));
    return started;
}

}  // namespace lumaro
