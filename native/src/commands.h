// Every command the page can call, declared once: its name and the request it
// carries, with the keys the page sends in the order they are read.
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

namespace lumaro {

// One key of a request: the name the page uses and the member it fills.
// Members are std::string (the page must send a string) or double (a number).
template <typename Request, typename Value>
struct Field {
    using value_type = Value;
    std::string_view key;
    Value Request::*member;
};

template <typename Request, typename Value>
constexpr Field<Request, Value> field(std::string_view key, Value Request::*member) {
    return {key, member};
}

struct NoArgs {
    static constexpr auto fields() { return std::tuple{}; }
};

struct TranscribeAudioBase64Request {
    std::string audio_base64;  // a data URL or bare base64
    std::string model_name;
    std::string language;
    std::string task;
    static constexpr auto fields() {
        using R = TranscribeAudioBase64Request;
        return std::tuple{field("audioBase64", &R::audio_base64), field("modelName", &R::model_name),
                          field("language", &R::language), field("task", &R::task)};
    }
};

struct TranscribeFileRequest {
    std::string file_path;
    std::string model_name;
    std::string language;
    std::string task;
    static constexpr auto fields() {
        using R = TranscribeFileRequest;
        return std::tuple{field("filePath", &R::file_path), field("modelName", &R::model_name),
                          field("language", &R::language), field("task", &R::task)};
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
    static constexpr auto fields() {
        using R = StopRecordingRequest;
        return std::tuple{field("modelName", &R::model_name), field("language", &R::language),
                          field("task", &R::task)};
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

template <typename Request>
struct Command {
    using request_type = Request;
    std::string_view name;
};

// The commands, in the order the page's list shows them.
inline constexpr std::tuple kCommands{
    Command<TranscribeAudioBase64Request>{"transcribe_audio_base64"},
    Command<TranscribeFileRequest>{"transcribe_local_file"},
    Command<StartRecordingRequest>{"start_native_recording"},
    Command<StopRecordingRequest>{"stop_native_recording"},
    Command<ListAudioDevicesRequest>{"list_audio_devices"},
    Command<SpeakRequest>{"speak_text"},
    Command<StopSpeakRequest>{"stop_speak"},
    Command<CheckTtsRequest>{"check_tts_availability"},
    Command<ModelFolderPathRequest>{"get_model_folder_path"},
    Command<OpenModelFolderRequest>{"open_model_folder"},
};

}  // namespace lumaro
