#include "bridge.h"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "capture/commands.h"
#include "speech/commands.h"
#include "transcription/commands.h"

namespace lumaro {

namespace {

// Arguments after they passed their checks, in reading order. Texts are
// moved out, so a large argument is never copied on its way to the command.
class ReadArgs {
public:
    explicit ReadArgs(std::vector<ArgValue*> values) : values_(std::move(values)) {}
    std::string text(size_t index) const { return std::move(values_.at(index)->text); }
    double number(size_t index) const { return values_.at(index)->number; }

private:
    std::vector<ArgValue*> values_;
};

using Handler = CommandOutcome (*)(CommandHandlers&, const ReadArgs&);

}  // namespace

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
    Handler handler;
};

namespace {

constexpr ArgSpec kTranscribeBase64Args[] = {{"audioBase64", ArgKind::text},
                                             {"modelName", ArgKind::text},
                                             {"language", ArgKind::text},
                                             {"task", ArgKind::text}};
constexpr ArgSpec kTranscribeFileArgs[] = {{"filePath", ArgKind::text},
                                           {"modelName", ArgKind::text},
                                           {"language", ArgKind::text},
                                           {"task", ArgKind::text}};
constexpr ArgSpec kStartRecordingArgs[] = {{"deviceIndex", ArgKind::text}};
constexpr ArgSpec kStopRecordingArgs[] = {
    {"modelName", ArgKind::text}, {"language", ArgKind::text}, {"task", ArgKind::text}};
constexpr ArgSpec kSpeakArgs[] = {{"text", ArgKind::text},
                                  {"language", ArgKind::text},
                                  {"gender", ArgKind::text},
                                  {"rate", ArgKind::number}};

// The only place that knows all ten commands and the keys they read.
const std::array<CommandSpec, 10> kCommands = {{
    {"transcribe_audio_base64", kTranscribeBase64Args,
     [](CommandHandlers& h, const ReadArgs& a) {
         return h.transcribe_audio_base64(a.text(0), a.text(1), a.text(2), a.text(3));
     }},
    {"transcribe_local_file", kTranscribeFileArgs,
     [](CommandHandlers& h, const ReadArgs& a) {
         return h.transcribe_local_file(a.text(0), a.text(1), a.text(2), a.text(3));
     }},
    {"start_native_recording", kStartRecordingArgs,
     [](CommandHandlers& h, const ReadArgs& a) { return h.start_native_recording(a.text(0)); }},
    {"stop_native_recording", kStopRecordingArgs,
     [](CommandHandlers& h, const ReadArgs& a) { return h.stop_native_recording(a.text(0), a.text(1), a.text(2)); }},
    {"list_audio_devices", {}, [](CommandHandlers& h, const ReadArgs&) { return h.list_audio_devices(); }},
    {"speak_text", kSpeakArgs,
     [](CommandHandlers& h, const ReadArgs& a) { return h.speak_text(a.text(0), a.text(1), a.text(2), a.number(3)); }},
    {"stop_speak", {}, [](CommandHandlers& h, const ReadArgs&) { return h.stop_speak(); }},
    {"check_tts_availability", {}, [](CommandHandlers& h, const ReadArgs&) { return h.check_tts_availability(); }},
    {"get_model_folder_path", {}, [](CommandHandlers& h, const ReadArgs&) { return h.get_model_folder_path(); }},
    {"open_model_folder", {}, [](CommandHandlers& h, const ReadArgs&) { return h.open_model_folder(); }},
}};

std::string shortest_number_text(double value) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc()) return "NaN";
    return std::string(buffer.data(), end);
}

bool is_integral(double value) {
    return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.2e18;
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
    for (const auto& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

std::span<const ArgSpec> command_args(const CommandSpec& command) { return command.args; }
std::string_view command_name(const CommandSpec& command) { return command.name; }

std::string describe_unexpected(const ArgValue& value) {
    switch (value.kind) {
        case ArgValue::Kind::null: return "null";
        case ArgValue::Kind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
        case ArgValue::Kind::number:
            if (is_integral(value.number)) {
                return "integer `" + std::to_string(static_cast<long long>(value.number)) + "`";
            }
            return "floating point `" + shortest_number_text(value.number) + "`";
        case ArgValue::Kind::string: return "string " + nlohmann::json(value.text).dump();
        case ArgValue::Kind::array: return "sequence";
        case ArgValue::Kind::object: return "map";
    }
    return "unknown value";
}

CommandOutcome dispatch(CommandHandlers& handlers, const CommandSpec& command, ArgMap args) {
    std::vector<ArgValue*> values;
    values.reserve(command.args.size());
    for (const ArgSpec& spec : command.args) {
        const std::string prefix =
            "invalid args `" + std::string(spec.key) + "` for command `" + std::string(command.name) + "`: ";
        auto found = args.find(spec.key);
        if (found == args.end()) {
            return CommandOutcome::failure(prefix + "command " + std::string(command.name) + " missing required key " +
                                           std::string(spec.key));
        }
        ArgValue& value = found->second;
        const bool fits = spec.kind == ArgKind::text ? value.kind == ArgValue::Kind::string
                                                     : value.kind == ArgValue::Kind::number;
        if (!fits) {
            const char* expected = spec.kind == ArgKind::text ? "a string" : "f64";
            return CommandOutcome::failure(prefix + "invalid type: " + describe_unexpected(value) + ", expected " +
                                           expected);
        }
        values.push_back(&value);
    }
    return command.handler(handlers, ReadArgs(std::move(values)));
}

CommandOutcome dispatch(CommandHandlers& handlers, std::string_view name, ArgMap args) {
    const CommandSpec* command = find_command(name);
    if (command == nullptr) return CommandOutcome::failure("Command " + std::string(name) + " not found");
    return dispatch(handlers, *command, std::move(args));
}

CommandOutcome NativeCommands::transcribe_audio_base64(std::string audio_base64, std::string model_name,
                                                       std::string language, std::string task) {
    return lumaro::transcribe_audio_base64(daemon_, std::move(audio_base64), std::move(model_name),
                                           std::move(language), std::move(task));
}

CommandOutcome NativeCommands::transcribe_local_file(std::string file_path, std::string model_name,
                                                     std::string language, std::string task) {
    return lumaro::transcribe_local_file(daemon_, std::move(file_path), std::move(model_name), std::move(language),
                                         std::move(task));
}

CommandOutcome NativeCommands::start_native_recording(std::string device_index) {
    return lumaro::start_native_recording(recording_, std::move(device_index));
}

CommandOutcome NativeCommands::stop_native_recording(std::string model_name, std::string language, std::string task) {
    return lumaro::stop_native_recording(recording_, daemon_, std::move(model_name), std::move(language),
                                         std::move(task));
}

CommandOutcome NativeCommands::list_audio_devices() { return lumaro::list_audio_devices(paths_); }

CommandOutcome NativeCommands::speak_text(std::string text, std::string language, std::string gender, double rate) {
    return lumaro::speak_text(std::move(text), std::move(language), std::move(gender), rate);
}

CommandOutcome NativeCommands::stop_speak() { return lumaro::stop_speak(); }
CommandOutcome NativeCommands::check_tts_availability() { return lumaro::check_tts_availability(); }
CommandOutcome NativeCommands::get_model_folder_path() { return lumaro::get_model_folder_path(); }
CommandOutcome NativeCommands::open_model_folder() { return lumaro::open_model_folder(); }

ArgMap args_from_json(const nlohmann::json& object) {
    ArgMap args;
    if (!object.is_object()) return args;
    for (const auto& [key, json_value] : object.items()) {
        ArgValue value;
        switch (json_value.type()) {
            case nlohmann::json::value_t::null: value.kind = ArgValue::Kind::null; break;
            case nlohmann::json::value_t::boolean:
                value.kind = ArgValue::Kind::boolean;
                value.boolean = json_value.get<bool>();
                break;
            case nlohmann::json::value_t::number_integer:
            case nlohmann::json::value_t::number_unsigned:
            case nlohmann::json::value_t::number_float:
                value.kind = ArgValue::Kind::number;
                value.number = json_value.get<double>();
                break;
            case nlohmann::json::value_t::string:
                value.kind = ArgValue::Kind::string;
                value.text = json_value.get<std::string>();
                break;
            case nlohmann::json::value_t::array: value.kind = ArgValue::Kind::array; break;
            default: value.kind = ArgValue::Kind::object; break;
        }
        args.emplace(key, std::move(value));
    }
    return args;
}

std::string outcome_to_json(const CommandOutcome& outcome) {
    const auto& value = outcome.value();
    if (const auto* text = std::get_if<std::string>(&value)) {
        return nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    if (std::holds_alternative<Nothing>(value)) return "null";
    return nlohmann::json(std::get<Failure>(value).message)
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumaro
