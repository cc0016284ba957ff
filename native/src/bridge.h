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

// The managed states and the build-time paths the commands are given.
struct CommandContext {
    RecordingState& recording;
    DaemonState& daemon;
    const ScriptPaths& paths;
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
CommandOutcome dispatch(CommandContext& context, std::string_view name, const ArgMap& args);
CommandOutcome dispatch(CommandContext& context, const CommandSpec& command, const ArgMap& args);

// How a JSON reader would describe a value it did not expect, e.g. "integer `3`".
std::string describe_unexpected(const ArgValue& value);

// For tests and tools: the arguments of a JSON object (non-objects give no keys).
ArgMap args_from_json(const nlohmann::json& object);

// The reply as JSON text: a string, true/false or null; failures give their message as a JSON string.
std::string outcome_to_json(const CommandOutcome& outcome);

}  // namespace lumaro
