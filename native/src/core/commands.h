// Every command the page can call and every event the native side sends it,
// declared once: a command's name, the request it carries (the keys the page
// sends, in the order they are read) and the reply it gives; an event's name
// and its detail.
//
// Adding a command takes two steps:
//   1. here, a request struct with its `fields()`, its reply (a struct with
//      `fields()`, a std::string, a bool, a list of texts, or void) and an
//      entry `Command<TheRequest, TheReply>` in `kCommands`;
//   2. its handler, `CommandResult<TheReply> handle(AppServices&, TheRequest)`,
//      in the subsystem's folder (declared in that folder's commands.h).
// The dispatcher reads requests and writes replies from these declarations,
// and the page's typed list (ui/src/core/commands.gen.ts), with the shape its
// one reader checks each reply against, is printed from them and checked by a test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lumaro/base/result.h"

namespace lumaro {

// One key of a request, a reply or an event: the name the page uses and the
// member. A request's members are std::string, double or bool; a reply's or an
// event's may also be integers, a std::vector<std::string>, a
// std::vector<double> or a std::vector of structs that declare their own `fields()`.
template <typename Request, typename Value>
struct Field {
    using value_type = Value;
    std::string_view key;
    Value Request::*member;
    // An optional key may be left out and the member keeps its default; keys
    // added to an existing command are optional, so that older callers still
    // work. A reply's optional key may be absent where the page reads it
    // (in another program's text, or a reply from before the key); the
    // native side writes every key it declares.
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

// What a handler gives back: its declared reply, or a failure message for the page.
template <typename Reply>
using CommandResult = base::Result<Reply>;

// A reply made by another program (the transcription daemon, the recorder
// script) and passed on byte for byte, since its text is a contract. `Shape`
// declares what the text holds, so that the page can check it; the native
// side never parses it.
template <typename Shape>
struct JsonText {
    using shape_type = Shape;
    std::string text;
};

// The transcription daemon's reply: `text` (with `language` and the timed
// `segments`), or `error`.
struct TranscribedWord {
    std::string word;
    double start = 0;
    double end = 0;
    double probability = 0;
    static constexpr auto fields() {
        using W = TranscribedWord;
        return std::tuple{field("word", &W::word), field("start", &W::start), field("end", &W::end),
                          field("probability", &W::probability)};
    }
};

// Why a segment looks invented ("loop", "repeated_text", "stacked", "no_speech",
// "low_confidence") and what the engine did: "redecoded", "dropped" (left out of
// the text, listed so that it can be put back) or "kept".
struct TranscribedSuspect {
    std::string reason;
    std::string action;
    static constexpr auto fields() {
        using S = TranscribedSuspect;
        return std::tuple{field("reason", &S::reason), field("action", &S::action)};
    }
};

struct TranscribedSegment {
    double start = 0;  // seconds from the start of the audio
    double end = 0;
    std::string text;
    std::vector<TranscribedWord> words;  // only when word timings were asked for
    TranscribedSuspect suspect;          // only on a segment that looks invented
    static constexpr auto fields() {
        using S = TranscribedSegment;
        return std::tuple{field("start", &S::start), field("end", &S::end), field("text", &S::text),
                          optional_field("words", &S::words), optional_field("suspect", &S::suspect)};
    }
};

struct Transcription {
    std::string text;
    std::string language;
    std::string error;
    std::vector<TranscribedSegment> segments;
    static constexpr auto fields() {
        using T = Transcription;
        return std::tuple{optional_field("text", &T::text), optional_field("language", &T::language),
                          optional_field("error", &T::error), optional_field("segments", &T::segments)};
    }
};

using TranscriptionReply = JsonText<Transcription>;

struct TranscribeAudioBase64Request {
    std::string audio_base64;  // a data URL or bare base64
    std::string model_name;
    std::string language;
    std::string task;
    bool word_timestamps = false;    // the reply's segments then carry their words
    bool loop_guard = true;          // false: suspect passages are marked, not repaired
    bool faster_less_exact = false;  // "Faster, slightly less exact": the engine's faster compute type
    bool vad = false;                // true: stretches without speech are skipped
    static constexpr auto fields() {
        using R = TranscribeAudioBase64Request;
        return std::tuple{field("audioBase64", &R::audio_base64),
                          field("modelName", &R::model_name),
                          field("language", &R::language),
                          field("task", &R::task),
                          optional_field("wordTimestamps", &R::word_timestamps),
                          optional_field("loopGuard", &R::loop_guard),
                          optional_field("fasterLessExact", &R::faster_less_exact),
                          optional_field("vad", &R::vad)};
    }
};

struct TranscribeFileRequest {
    std::string file_path;
    std::string model_name;
    std::string language;
    std::string task;
    bool word_timestamps = false;
    bool loop_guard = true;
    bool faster_less_exact = false;
    bool vad = false;
    static constexpr auto fields() {
        using R = TranscribeFileRequest;
        return std::tuple{field("filePath", &R::file_path),
                          field("modelName", &R::model_name),
                          field("language", &R::language),
                          field("task", &R::task),
                          optional_field("wordTimestamps", &R::word_timestamps),
                          optional_field("loopGuard", &R::loop_guard),
                          optional_field("fasterLessExact", &R::faster_less_exact),
                          optional_field("vad", &R::vad)};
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
    bool loop_guard = true;
    bool faster_less_exact = false;
    bool vad = false;
    static constexpr auto fields() {
        using R = StopRecordingRequest;
        return std::tuple{field("modelName", &R::model_name),
                          field("language", &R::language),
                          field("task", &R::task),
                          optional_field("wordTimestamps", &R::word_timestamps),
                          optional_field("loopGuard", &R::loop_guard),
                          optional_field("fasterLessExact", &R::faster_less_exact),
                          optional_field("vad", &R::vad)};
    }
};

// A recording transcribed while it is made: the start carries what a stop would.
struct StartLiveRecordingRequest {
    std::string device_index;
    std::string model_name;
    std::string language;
    std::string task;
    bool faster_less_exact = false;
    bool loop_guard = true;  // of each update; the live text always skips what has no speech
    static constexpr auto fields() {
        using R = StartLiveRecordingRequest;
        return std::tuple{field("deviceIndex", &R::device_index),
                          field("modelName", &R::model_name),
                          field("language", &R::language),
                          field("task", &R::task),
                          optional_field("fasterLessExact", &R::faster_less_exact),
                          optional_field("loopGuard", &R::loop_guard)};
    }
};

struct ListAudioDevicesRequest : NoArgs {};

// The recorder script's list: `devices`, or `error`.
struct AudioDevice {
    int64_t index = 0;  // what start_native_recording takes, in decimal, as deviceIndex
    std::string name;
    static constexpr auto fields() {
        return std::tuple{field("index", &AudioDevice::index), field("name", &AudioDevice::name)};
    }
};

struct AudioDeviceList {
    std::vector<AudioDevice> devices;
    std::string error;
    static constexpr auto fields() {
        return std::tuple{optional_field("devices", &AudioDeviceList::devices),
                          optional_field("error", &AudioDeviceList::error)};
    }
};

using DeviceListReply = JsonText<AudioDeviceList>;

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

// A model the folder listing shows: the model table's, or a checkpoint of the
// user's own (`own`).
struct ListedModel {
    std::string name;
    std::string label;
    uint64_t size_bytes = 0;  // 0 when the table does not know it
    bool installed = false;   // the right size and SHA-256, with its vocabulary
    bool present = false;     // a file of its name and the vocabulary: enough to transcribe
    bool multilingual = false;
    uint64_t partial_bytes = 0;  // what an interrupted download left
    bool downloading = false;
    bool vocabulary_missing = false;  // the file is there, its vocabulary is not
    bool own = false;
    static constexpr auto fields() {
        using M = ListedModel;
        return std::tuple{field("name", &M::name),
                          field("label", &M::label),
                          field("sizeBytes", &M::size_bytes),
                          field("installed", &M::installed),
                          field("present", &M::present),
                          field("multilingual", &M::multilingual),
                          field("partialBytes", &M::partial_bytes),
                          field("downloading", &M::downloading),
                          optional_field("vocabularyMissing", &M::vocabulary_missing),
                          optional_field("own", &M::own)};
    }
};

struct ModelList {
    std::string folder;
    uint64_t free_bytes = 0;
    std::vector<ListedModel> models;  // the table's order, the user's own last
    static constexpr auto fields() {
        return std::tuple{field("folder", &ModelList::folder), field("freeBytes", &ModelList::free_bytes),
                          field("models", &ModelList::models)};
    }
};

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
struct DeletedModel {
    uint64_t freed_bytes = 0;
    static constexpr auto fields() { return std::tuple{field("freedBytes", &DeletedModel::freed_bytes)}; }
};

struct ImportModelRequest {
    std::string source_path;  // a .pt file
    static constexpr auto fields() { return std::tuple{field("sourcePath", &ImportModelRequest::source_path)}; }
};
struct ImportedModel {
    std::string file_name;  // its name in the model folder, e.g. "base.pt"
    static constexpr auto fields() { return std::tuple{field("fileName", &ImportedModel::file_name)}; }
};

// The page's choices that a dictation started from outside the window uses.
struct SetDictationSettingsRequest {
    std::string model_name;
    std::string language;
    std::string task;
    std::string device_index;
    bool press_enter = false;   // "Press Enter after dictation"
    bool type_at_stop = false;  // "Type when dictation stops"
    bool paste = false;         // "Paste the dictation"
    bool faster_less_exact = false;
    bool loop_guard = true;  // as the page's setting for files
    static constexpr auto fields() {
        using R = SetDictationSettingsRequest;
        return std::tuple{field("modelName", &R::model_name),
                          field("language", &R::language),
                          field("task", &R::task),
                          field("deviceIndex", &R::device_index),
                          optional_field("pressEnter", &R::press_enter),
                          optional_field("typeAtStop", &R::type_at_stop),
                          optional_field("paste", &R::paste),
                          optional_field("fasterLessExact", &R::faster_less_exact),
                          optional_field("loopGuard", &R::loop_guard)};
    }
};

// The words and names to spell right and the words to put right, for every
// transcription the app asks for from now on (files, recordings, live text and
// dictation). `vocabulary`: one entry a line; `replacements`: JSON
// [["from", "to"], ...], whole words, `to` written as it stands.
struct SetSpellingSettingsRequest {
    std::string vocabulary;
    std::string replacements;
    static constexpr auto fields() {
        using R = SetSpellingSettingsRequest;
        return std::tuple{optional_field("vocabulary", &R::vocabulary),
                          optional_field("replacements", &R::replacements)};
    }
};
// What of the vocabulary the engine's prompt has room for: the first `kept`
// entries; `dropped` are the rest, left out.
struct VocabularyFit {
    uint64_t kept = 0;
    std::vector<std::string> dropped;
    static constexpr auto fields() {
        return std::tuple{field("kept", &VocabularyFit::kept), field("dropped", &VocabularyFit::dropped)};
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

struct DictationStatusRequest : NoArgs {};
struct DictationStatus {
    std::string state;          // "idle", "listening" or "finishing"
    std::string backend;        // the typing backend in use, e.g. "x11-xtest"
    std::string shortcut;       // "Ctrl+Alt+D", or "" for none
    std::string shortcut_mode;  // "toggle" or "hold"
    static constexpr auto fields() {
        using R = DictationStatus;
        return std::tuple{field("state", &R::state), field("backend", &R::backend), field("shortcut", &R::shortcut),
                          field("shortcutMode", &R::shortcut_mode)};
    }
};

// "Serve other apps on this computer": lumaro-whisper serve on the loopback
// with the app's model folder, while the app runs.
struct SetApiServerRequest {
    bool enabled = false;
    static constexpr auto fields() { return std::tuple{field("enabled", &SetApiServerRequest::enabled)}; }
};
struct ApiServerStatus {
    bool running = false;
    std::string address;  // "http://127.0.0.1:8765" while running
    std::string error;    // why it is not running when it was asked to
    static constexpr auto fields() {
        using S = ApiServerStatus;
        return std::tuple{field("running", &S::running), field("address", &S::address), field("error", &S::error)};
    }
};

// The player's file: one the user opened or recorded, named by its path.
struct OpenMediaRequest {
    std::string file_path;
    static constexpr auto fields() { return std::tuple{field("filePath", &OpenMediaRequest::file_path)}; }
};
struct MediaSource {
    std::string token;       // opaque; names the file in the media address and the media commands
    std::string url;         // lumaro://localhost/media/<token>, served with byte ranges
    bool converted = false;  // the address serves a copy converted for the web view
    static constexpr auto fields() {
        return std::tuple{field("token", &MediaSource::token), field("url", &MediaSource::url),
                          field("converted", &MediaSource::converted)};
    }
};

struct MediaWaveformRequest {
    std::string token;
    double buckets = 0;  // how many peaks: the overview's width in pixels
    static constexpr auto fields() {
        using R = MediaWaveformRequest;
        return std::tuple{field("token", &R::token), field("buckets", &R::buckets)};
    }
};
struct MediaWaveform {
    double duration = 0;        // seconds of audio
    std::vector<double> peaks;  // the loudest |sample| (0..1) of each equal span of time
    static constexpr auto fields() {
        return std::tuple{field("duration", &MediaWaveform::duration), field("peaks", &MediaWaveform::peaks)};
    }
};

// Converts the token's file once, with ffmpeg, into a copy the web view plays
// (Ogg Opus, in the user's cache folder), reporting media-conversion events;
// the token's address serves the copy afterwards.
struct ConvertMediaRequest {
    std::string token;
    static constexpr auto fields() { return std::tuple{field("token", &ConvertMediaRequest::token)}; }
};

// The recording just transcribed, kept as a file of its own (the recorder
// reuses one file) so that it can be played back: its path.
struct KeepRecordingRequest : NoArgs {};

// The page no longer keeps anything of the file (its history entry is gone):
// it leaves the playable set and its converted copy is removed.
struct ForgetMediaRequest {
    std::string file_path;
    static constexpr auto fields() { return std::tuple{field("filePath", &ForgetMediaRequest::file_path)}; }
};

// Commands run off the window's thread, each on its subsystem's lane: in
// arrival order within a lane, so a long transcription never delays Record,
// Stop, Read Aloud or a query. A file dialog holds its lane until the user
// answers, so dialogs have one of their own; so does the player's decoding
// (a waveform, a conversion), which takes seconds for a long file.
enum class Lane { transcription, capture, speech, queries, dialogs, media, immediate };
inline constexpr size_t kLaneCount = 6;
// `immediate` is no queue: such a command runs on the window's thread as it
// arrives, ahead of everything waiting, so it must return at once. A cancel
// is one: queued behind the job it cancels, it would come too late.

// Paths the user chose or opened, as a JSON array.
using PathList = std::vector<std::string>;

template <typename Request, typename Reply>
struct Command {
    using request_type = Request;
    using reply_type = Reply;
    using declared_type = Request;
    std::string_view name;
    Lane lane;
    // cancel_transcription fails it, with "Transcription cancelled", while it waits in its lane.
    bool cancellable = false;
};

// The commands, in the order the page's list shows them.
inline constexpr std::tuple kCommands{
    Command<TranscribeAudioBase64Request, TranscriptionReply>{"transcribe_audio_base64", Lane::transcription, true},
    Command<TranscribeFileRequest, TranscriptionReply>{"transcribe_local_file", Lane::transcription, true},
    // "Recording started"
    Command<StartRecordingRequest, std::string>{"start_native_recording", Lane::capture},
    Command<StopRecordingRequest, TranscriptionReply>{"stop_native_recording", Lane::capture},
    Command<ListAudioDevicesRequest, DeviceListReply>{"list_audio_devices", Lane::queries},
    Command<SpeakRequest, void>{"speak_text", Lane::speech},
    Command<StopSpeakRequest, void>{"stop_speak", Lane::speech},
    Command<CheckTtsRequest, bool>{"check_tts_availability", Lane::speech},
    Command<ModelFolderPathRequest, std::string>{"get_model_folder_path", Lane::queries},
    Command<OpenModelFolderRequest, void>{"open_model_folder", Lane::queries},
    Command<StartLiveRecordingRequest, std::string>{"start_live_recording", Lane::capture},
    Command<CancelTranscriptionRequest, void>{"cancel_transcription", Lane::immediate},
    // The saved path, "" when the user cancelled.
    Command<SaveTextFileRequest, std::string>{"save_text_file", Lane::dialogs},
    // No paths when the user cancelled.
    Command<ChooseAudioFilesRequest, PathList>{"choose_audio_files", Lane::dialogs},
    // The checkpoint's path, "" when the user cancelled.
    Command<ChooseModelFileRequest, std::string>{"choose_model_file", Lane::dialogs},
    Command<TakeOpenedFilesRequest, PathList>{"take_opened_files", Lane::queries},
    Command<ListModelsRequest, ModelList>{"list_models", Lane::queries},
    Command<DownloadModelRequest, void>{"download_model", Lane::queries},
    Command<CancelDownloadRequest, void>{"cancel_download", Lane::queries},
    Command<DeleteModelRequest, DeletedModel>{"delete_model", Lane::queries},
    Command<ImportModelRequest, ImportedModel>{"import_model", Lane::queries},
    Command<SetApiServerRequest, ApiServerStatus>{"set_api_server", Lane::queries},
    Command<SetDictationSettingsRequest, void>{"set_dictation_settings", Lane::queries},
    Command<DictationStatusRequest, DictationStatus>{"dictation_status", Lane::queries},
    Command<SetDictationShortcutRequest, void>{"set_dictation_shortcut", Lane::queries},
    Command<SetSpellingSettingsRequest, VocabularyFit>{"set_spelling_settings", Lane::queries},
    Command<OpenMediaRequest, MediaSource>{"open_media", Lane::queries},
    Command<MediaWaveformRequest, MediaWaveform>{"media_waveform", Lane::media},
    Command<ConvertMediaRequest, MediaSource>{"convert_media", Lane::media},
    Command<ForgetMediaRequest, void>{"forget_media", Lane::queries},
    // After stop_native_recording, on its lane, so the recorder has finished the file.
    Command<KeepRecordingRequest, std::string>{"keep_recording", Lane::capture},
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

// A file being converted for the player: seconds of audio done of `total`
// (0 while unknown); `state` "running", then "done" or "failed" with `message`.
struct MediaConversionEvent {
    std::string token;
    double done = 0;
    double total = 0;
    std::string state;
    std::string message;
    static constexpr auto fields() {
        using E = MediaConversionEvent;
        return std::tuple{field("token", &E::token), field("done", &E::done), field("total", &E::total),
                          field("state", &E::state), field("message", &E::message)};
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
    Event<MediaConversionEvent>{"media-conversion"},
};

namespace detail {

template <typename Request, size_t I = 0>
constexpr auto declared_reply_tag() {
    static_assert(I < std::tuple_size_v<std::remove_cv_t<decltype(kCommands)>>, "the request is declared in kCommands");
    using Entry = std::tuple_element_t<I, std::remove_cv_t<decltype(kCommands)>>;
    if constexpr (std::is_same_v<typename Entry::request_type, Request>) {
        return std::type_identity<typename Entry::reply_type>{};
    } else {
        return declared_reply_tag<Request, I + 1>();
    }
}

}  // namespace detail

// The reply declared for a request in kCommands.
template <typename Request>
using ReplyOf = typename decltype(detail::declared_reply_tag<Request>())::type;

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
