// The command bridge's dispatcher: the table of the ten commands, argument
// reading in table order, and the bridge's own failure messages. It knows
// nothing of the web view; the channel hands it arguments already taken out
// of the page's message.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "capture/recording_state.h"
#include "command_outcome.h"
#include "script_paths.h"
#include "transcription/daemon_state.h"

namespace lumaro {

// One argument value as the page sent it.
struct ArgValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
};

// The arguments a command reads, by key. An absent key is a missing argument.
using ArgMap = std::map<std::string, ArgValue, std::less<>>;

// The ten commands, as the dispatcher calls them once their arguments have
// been read and checked.
class CommandHandlers {
public:
    virtual ~CommandHandlers() = default;
    virtual CommandOutcome transcribe_audio_base64(std::string audio_base64, std::string model_name,
                                                   std::string language, std::string task) = 0;
    virtual CommandOutcome transcribe_local_file(std::string file_path, std::string model_name, std::string language,
                                                 std::string task) = 0;
    virtual CommandOutcome start_native_recording(std::string device_index) = 0;
    virtual CommandOutcome stop_native_recording(std::string model_name, std::string language, std::string task) = 0;
    virtual CommandOutcome list_audio_devices() = 0;
    virtual CommandOutcome speak_text(std::string text, std::string language, std::string gender, double rate) = 0;
    virtual CommandOutcome stop_speak() = 0;
    virtual CommandOutcome check_tts_availability() = 0;
    virtual CommandOutcome get_model_folder_path() = 0;
    virtual CommandOutcome open_model_folder() = 0;
};

// The app's commands: each hands over the managed state it declares, never
// anything read from the page's arguments.
class NativeCommands final : public CommandHandlers {
public:
    NativeCommands(RecordingState& recording, DaemonState& daemon, const ScriptPaths& paths)
        : recording_(recording), daemon_(daemon), paths_(paths) {}

    CommandOutcome transcribe_audio_base64(std::string audio_base64, std::string model_name, std::string language,
                                           std::string task) override;
    CommandOutcome transcribe_local_file(std::string file_path, std::string model_name, std::string language,
                                         std::string task) override;
    CommandOutcome start_native_recording(std::string device_index) override;
    CommandOutcome stop_native_recording(std::string model_name, std::string language, std::string task) override;
    CommandOutcome list_audio_devices() override;
    CommandOutcome speak_text(std::string text, std::string language, std::string gender, double rate) override;
    CommandOutcome stop_speak() override;
    CommandOutcome check_tts_availability() override;
    CommandOutcome get_model_folder_path() override;
    CommandOutcome open_model_folder() override;

private:
    RecordingState& recording_;
    DaemonState& daemon_;
    const ScriptPaths& paths_;
};

enum class ArgKind { text, number };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

struct CommandSpec;

// Looks a command up by its exact name; nullptr when there is none.
const CommandSpec* find_command(std::string_view name);

// The keys the command reads from the page, in reading order.
std::span<const ArgSpec> command_args(const CommandSpec& command);
std::string_view command_name(const CommandSpec& command);

// Reads the arguments, calls the command and returns its outcome, or the
// bridge's failure for an unknown name or a bad argument.
CommandOutcome dispatch(CommandHandlers& handlers, std::string_view name, ArgMap args);
CommandOutcome dispatch(CommandHandlers& handlers, const CommandSpec& command, ArgMap args);

// How a JSON reader would describe a value it did not expect, e.g. "integer `3`".
std::string describe_unexpected(const ArgValue& value);

// For tests and tools: the arguments of a JSON object (non-objects give no keys).
ArgMap args_from_json(const nlohmann::json& object);

// The reply as JSON text: a string, true/false or null; failures give their message as a JSON string.
std::string outcome_to_json(const CommandOutcome& outcome);

}  // namespace lumaro
