// Every command the page can call and every event the native side sends it,
// declared once: a command's name and the request it carries, with the keys
// the page sends in the order they are read; an event's name and its detail.
//
// Adding a command takes two steps:
//   1. here, a request struct with its `fields()` and an entry in `kCommands`;
//   2. its handler, `CommandOutcome handle(AppServices&, TheRequest)`, in the
//      subsystem's folder (declared in that folder's commands.h).
// The dispatcher reads requests from these declarations, and the page's typed
// list (ui/src/core/commands.gen.ts) is printed from them and checked by a test.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace lumaro {

// One key of a request or an event: the name the page uses and the member.
// Members are std::string, double or bool; an event's may also be a
// std::vector<std::string>.
template <typename Request, typename Value>
struct Field {
    using value_type = Value;
    std::string_view key;
    Value Request::*member;
    // An optional key may be left out and the member keeps its default; keys
    // added to an existing command are optional, so that older callers still work.
    bool optional = false;
};

template <typename Request, typename Value>
constexpr Field<Request, Value> field(std::string_view key, Value Request::*member) {
    return {key, member};
}

template <typename Request, typename Value>
constexpr Field<Request, Value> optional_field(std::string_view key, Value Request::*member) {
    return {key, member, true};
}

struct NoArgs {
    static constexpr auto fields() { return std::tuple{}; }
};

struct TranscribeAudioBase64Request {
    std::string audio_base64;  // a data URL or bare base64
    std::string model_name;
    std::string language;
    std::string task;
    bool word_timestamps = false;  // the reply's segments then carry their words
    static constexpr auto fields() {
        using R = TranscribeAudioBase64Request;
        return std::tuple{field("audioBase64", &R::audio_base64), field("modelName", &R::model_name),
                          field("language", &R::language), field("task", &R::task),
                          optional_field("wordTimestamps", &R::word_timestamps)};
    }
};

struct TranscribeFileRequest {
    std::string file_path;
    std::string model_name;
    std::string language;
    std::string task;
    bool word_timestamps = false;
    static constexpr auto fields() {
        using R = TranscribeFileRequest;
        return std::tuple{field("filePath", &R::file_path), field("modelName", &R::model_name),
                          field("language", &R::language), field("task", &R::task),
                          optional_field("wordTimestamps", &R::word_timestamps)};
    }
};

struct StartRecordingRequest {
    std::string device_index;
    static constexpr auto fields() { return std::tuple{field("deviceIndex", &StartRecordingRequest::device_index)}; }
};

struct StopRecordingRequest {
    std::string model_name;
    std::string language;
    std::string task;
    bool word_timestamps = false;
    static constexpr auto fields() {
        using R = StopRecordingRequest;
        return std::tuple{field("modelName", &R::model_name), field("language", &R::language), field("task", &R::task),
                          optional_field("wordTimestamps", &R::word_timestamps)};
    }
};

// A recording transcribed while it is made: the start carries what a stop would.
struct StartLiveRecordingRequest {
    std::string device_index;
    std::string model_name;
    std::string language;
    std::string task;
    static constexpr auto fields() {
        using R = StartLiveRecordingRequest;
        return std::tuple{field("deviceIndex", &R::device_index), field("modelName", &R::model_name),
                          field("language", &R::language), field("task", &R::task)};
    }
};

struct ListAudioDevicesRequest : NoArgs {};

struct SpeakRequest {
    std::string text;
    std::string language;
    std::string gender;
    double rate = 1.0;
    static constexpr auto fields() {
        using R = SpeakRequest;
        return std::tuple{field("text", &R::text), field("language", &R::language), field("gender", &R::gender),
                          field("rate", &R::rate)};
    }
};

struct StopSpeakRequest : NoArgs {};
struct CheckTtsRequest : NoArgs {};
struct ModelFolderPathRequest : NoArgs {};
struct OpenModelFolderRequest : NoArgs {};
struct CancelTranscriptionRequest : NoArgs {};

struct SaveTextFileRequest {
    std::string suggested_name;  // a bare file name, e.g. "talk.srt"
    std::string text;
    static constexpr auto fields() {
        using R = SaveTextFileRequest;
        return std::tuple{field("suggestedName", &R::suggested_name), field("text", &R::text)};
    }
};

struct ChooseAudioFilesRequest : NoArgs {};
struct ChooseModelFileRequest : NoArgs {};
struct TakeOpenedFilesRequest : NoArgs {};
struct ListModelsRequest : NoArgs {};

// Each names a model as the model table does ("base", "large", "turbo", ...).
struct DownloadModelRequest {
    std::string model_name;
    static constexpr auto fields() { return std::tuple{field("modelName", &DownloadModelRequest::model_name)}; }
};
struct CancelDownloadRequest {
    std::string model_name;
    static constexpr auto fields() { return std::tuple{field("modelName", &CancelDownloadRequest::model_name)}; }
};
struct DeleteModelRequest {
    std::string model_name;
    static constexpr auto fields() { return std::tuple{field("modelName", &DeleteModelRequest::model_name)}; }
};

struct ImportModelRequest {
    std::string source_path;  // a .pt file
    static constexpr auto fields() { return std::tuple{field("sourcePath", &ImportModelRequest::source_path)}; }
};

// The page's choices that a dictation started from outside the window uses.
struct SetDictationSettingsRequest {
    std::string model_name;
    std::string language;
    std::string task;
    std::string device_index;
    bool press_enter = false;  // "Press Enter after dictation"
    static constexpr auto fields() {
        using R = SetDictationSettingsRequest;
        return std::tuple{field("modelName", &R::model_name), field("language", &R::language), field("task", &R::task),
                          field("deviceIndex", &R::device_index), optional_field("pressEnter", &R::press_enter)};
    }
};

// The global shortcut that starts and stops a dictation: "Ctrl+Alt+D", or
// empty for none; `mode` "toggle" or "hold" (hold to talk).
struct SetDictationShortcutRequest {
    std::string shortcut;
    std::string mode;
    static constexpr auto fields() {
        using R = SetDictationShortcutRequest;
        return std::tuple{field("shortcut", &R::shortcut), field("mode", &R::mode)};
    }
};

// {"state":"idle"|"listening"|"finishing","backend":<the typing backend>,
//  "shortcut":"Ctrl+Alt+D","shortcutMode":"toggle"|"hold"}
struct DictationStatusRequest : NoArgs {};

// Commands run off the window's thread, each on its subsystem's lane: in
// arrival order within a lane, so a long transcription never delays Record,
// Stop, Read Aloud or a query. A file dialog holds its lane until the user
// answers, so dialogs have one of their own.
enum class Lane { transcription, capture, speech, queries, dialogs, immediate };
inline constexpr size_t kLaneCount = 5;
// `immediate` is no queue: such a command runs on the window's thread as it
// arrives, ahead of everything waiting, so it must return at once. A cancel
// is one: queued behind the job it cancels, it would come too late.

template <typename Request>
struct Command {
    using request_type = Request;
    using declared_type = Request;
    std::string_view name;
    Lane lane;
    // cancel_transcription fails it, with "Transcription cancelled", while it waits in its lane.
    bool cancellable = false;
};

// The commands, in the order the page's list shows them.
inline constexpr std::tuple kCommands{
    Command<TranscribeAudioBase64Request>{"transcribe_audio_base64", Lane::transcription, true},
    Command<TranscribeFileRequest>{"transcribe_local_file", Lane::transcription, true},
    Command<StartRecordingRequest>{"start_native_recording", Lane::capture},
    Command<StopRecordingRequest>{"stop_native_recording", Lane::capture},
    Command<ListAudioDevicesRequest>{"list_audio_devices", Lane::queries},
    Command<SpeakRequest>{"speak_text", Lane::speech},
    Command<StopSpeakRequest>{"stop_speak", Lane::speech},
    Command<CheckTtsRequest>{"check_tts_availability", Lane::speech},
    Command<ModelFolderPathRequest>{"get_model_folder_path", Lane::queries},
    Command<OpenModelFolderRequest>{"open_model_folder", Lane::queries},
    Command<StartLiveRecordingRequest>{"start_live_recording", Lane::capture},
    Command<CancelTranscriptionRequest>{"cancel_transcription", Lane::immediate},
    Command<SaveTextFileRequest>{"save_text_file", Lane::dialogs},
    Command<ChooseAudioFilesRequest>{"choose_audio_files", Lane::dialogs},
    Command<ChooseModelFileRequest>{"choose_model_file", Lane::dialogs},
    Command<TakeOpenedFilesRequest>{"take_opened_files", Lane::queries},
    Command<ListModelsRequest>{"list_models", Lane::queries},
    Command<DownloadModelRequest>{"download_model", Lane::queries},
    Command<CancelDownloadRequest>{"cancel_download", Lane::queries},
    Command<DeleteModelRequest>{"delete_model", Lane::queries},
    Command<ImportModelRequest>{"import_model", Lane::queries},
    Command<SetDictationSettingsRequest>{"set_dictation_settings", Lane::queries},
    Command<DictationStatusRequest>{"dictation_status", Lane::queries},
    Command<SetDictationShortcutRequest>{"set_dictation_shortcut", Lane::queries},
};

// Events reach the page as CustomEvents named "lumaro:<name>" on `window`,
// with the struct's fields as their detail. Sent with emit() (events.h).

// The synthesizer has finished or failed.
struct SpeechEndedEvent {
    bool ok = false;
    std::string message;
    static constexpr auto fields() {
        return std::tuple{field("ok", &SpeechEndedEvent::ok), field("message", &SpeechEndedEvent::message)};
    }
};

// The recorder ended by itself during a recording (never sent for a Stop).
struct RecordingEndedEvent {
    std::string reason;
    static constexpr auto fields() { return std::tuple{field("reason", &RecordingEndedEvent::reason)}; }
};

// The sound server moved the running recording to another source (its own
// device gone, or moved in the desktop's sound settings): the source's name.
struct RecordingSourceMovedEvent {
    std::string source;
    static constexpr auto fields() { return std::tuple{field("source", &RecordingSourceMovedEvent::source)}; }
};

// The user asked to close the window during a recording and chose to stop and
// transcribe it first: the page stops it as its Stop button does.
struct StopRecordingEvent {
    static constexpr auto fields() { return std::tuple{}; }
};

// The input level while recording, in dBFS, floored at -120.
struct InputLevelEvent {
    double rms_db = -120;
    double peak_db = -120;
    static constexpr auto fields() {
        return std::tuple{field("rmsDb", &InputLevelEvent::rms_db), field("peakDb", &InputLevelEvent::peak_db)};
    }
};

// The text of a live recording so far: `committed` only grows, `tail` may
// still change; `behind` when the machine cannot keep up with the speech.
struct LiveTextEvent {
    std::string committed;
    std::string tail;
    bool behind = false;
    static constexpr auto fields() {
        return std::tuple{field("committed", &LiveTextEvent::committed), field("tail", &LiveTextEvent::tail),
                          field("behind", &LiveTextEvent::behind)};
    }
};

// How far a transcription call has got. `job` is the same for every progress
// and segment event of one call. While transcribing, `done` and `total` are
// seconds of audio: `total` is the file's duration and `done` never
// decreases; while loading or downloading they count what the phase counts.
struct ProgressEvent {
    std::string job;
    std::string file;
    std::string phase;  // "loading", "downloading" or "transcribing"
    double done = 0;
    double total = 0;
    double elapsed_ms = 0;
    double eta_ms = 0;  // negative while unknown
    static constexpr auto fields() {
        using E = ProgressEvent;
        return std::tuple{field("job", &E::job),     field("file", &E::file),   field("phase", &E::phase),
                          field("done", &E::done),   field("total", &E::total), field("elapsedMs", &E::elapsed_ms),
                          field("etaMs", &E::eta_ms)};
    }
};

// A piece of text the decoder has settled on, with its place in the audio in
// seconds; provisional until the call's reply brings the final text.
struct SegmentEvent {
    std::string job;
    double start = 0;
    double end = 0;
    std::string text;
    static constexpr auto fields() {
        using E = SegmentEvent;
        return std::tuple{field("job", &E::job), field("start", &E::start), field("end", &E::end),
                          field("text", &E::text)};
    }
};

// Files the user opened with the app from outside the page (its command
// line, a second launch, a drop on the window), to be transcribed. Those
// opened before the page listens wait for take_opened_files instead.
struct OpenFilesEvent {
    std::vector<std::string> paths;
    static constexpr auto fields() { return std::tuple{field("paths", &OpenFilesEvent::paths)}; }
};

// A model download's progress and end. `state` is "running", "verifying",
// "done", "failed" or "cancelled"; `message` says why it failed, was cancelled
// or started over. Progress comes at most ten times a second.
struct DownloadEvent {
    std::string model;
    double received_bytes = 0;  // of the whole file, a resumed part included
    double total_bytes = 0;     // 0 while unknown
    double bytes_per_second = 0;
    std::string state;
    std::string message;
    static constexpr auto fields() {
        using E = DownloadEvent;
        return std::tuple{field("model", &E::model),
                          field("receivedBytes", &E::received_bytes),
                          field("totalBytes", &E::total_bytes),
                          field("bytesPerSecond", &E::bytes_per_second),
                          field("state", &E::state),
                          field("message", &E::message)};
    }
};

// A dictation has ended: its text, for the log, and why it was not typed
// (empty when all of it was).
struct DictationEvent {
    std::string text;
    std::string error;
    static constexpr auto fields() {
        return std::tuple{field("text", &DictationEvent::text), field("error", &DictationEvent::error)};
    }
};

template <typename Detail>
struct Event {
    using detail_type = Detail;
    using declared_type = Detail;
    std::string_view name;
};

inline constexpr std::tuple kEvents{
    Event<SpeechEndedEvent>{"speech-ended"},
    Event<RecordingEndedEvent>{"recording-ended"},
    Event<InputLevelEvent>{"input-level"},
    Event<LiveTextEvent>{"live-text"},
    Event<ProgressEvent>{"progress"},
    Event<SegmentEvent>{"segment"},
    Event<OpenFilesEvent>{"open-files"},
    Event<DownloadEvent>{"download"},
    Event<StopRecordingEvent>{"stop-recording"},
    Event<RecordingSourceMovedEvent>{"recording-source-moved"},
    Event<DictationEvent>{"dictation"},
};

// The name a command or an event is declared under, found by its request or
// detail type in `table` (kCommands or kEvents); empty when it is not there.
template <typename Declared, typename Table>
constexpr std::string_view declared_name(const Table& table) {
    std::string_view name;
    std::apply(
        [&](const auto&... entry) {
            ((std::is_same_v<typename std::remove_cvref_t<decltype(entry)>::declared_type, Declared>
                  ? void(name = entry.name)
                  : void()),
             ...);
        },
        table);
    return name;
}

}  // namespace lumaro
