// Command handlers called as the app calls them, over the test's own states,
// their replies encoded as the page receives them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app_services.h"
#include "capture/commands.h"
#include "files/commands.h"
#include "speech/commands.h"
#include "transcription/commands.h"

namespace lumaro::testing_support {

// Keeps the events handlers send, in order; safe from any thread.
class RecordedEvents final : public EventSink {
public:
    struct Sent {
        std::string name;
        std::string detail_json;
    };

    void send(std::string_view name, std::string detail_json) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({std::string(name), std::move(detail_json)});
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

// Handlers may send events from threads of their own after they returned, so
// the tests' sink lives as long as the test program.
inline RecordedEvents& test_events() {
    static RecordedEvents* events = new RecordedEvents;
    return *events;
}

// For handlers that must not transcribe anything.
class NoTranscriber final : public Transcriber {
public:
    CommandResult<TranscriptionReply> transcribe_file(TranscribeFileRequest request) override {
        ADD_FAILURE() << "unexpected transcription of " << request.file_path;
        return base::Error{"no transcriber here"};
    }
};

inline CommandOutcome start_recording(RecordingState& state, std::string device_index) {
    NoTranscriber none;
    AppServices app{state, none, state.paths(), test_events()};
    return encode_reply(handle(app, StartRecordingRequest{std::move(device_index)}));
}

inline CommandOutcome stop_recording(RecordingState& state, DaemonState& daemon, StopRecordingRequest request) {
    DaemonTranscriber transcriber(daemon, test_events());
    AppServices app{state, transcriber, state.paths(), test_events()};
    return encode_reply(handle(app, std::move(request)));
}

inline CommandOutcome list_devices(const ScriptPaths& paths) {
    RecordingState state(paths);
    NoTranscriber none;
    AppServices app{state, none, paths, test_events()};
    return encode_reply(handle(app, ListAudioDevicesRequest{}));
}

// For handlers that use no state of the app's.
template <typename Request>
CommandOutcome call_stateless(Request request) {
    const ScriptPaths none;
    RecordingState recording(none);
    NoTranscriber no_transcriber;
    AppServices app{recording, no_transcriber, none, test_events()};
    return encode_reply(handle(app, std::move(request)));
}

}  // namespace lumaro::testing_support
