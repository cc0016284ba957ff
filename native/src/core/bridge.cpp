#include "bridge.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "lumaro/base/json_text.h"

namespace lumaro {

namespace {

std::vector<EventInfo> make_event_list() {
    return std::apply(
        [](const auto&... event) {
            return std::vector<EventInfo>{EventInfo{
                event.name, detail::arg_specs<typename std::remove_cvref_t<decltype(event)>::detail_type>()}...};
        },
        kEvents);
}

std::vector<CommandInfo> make_command_list() {
    return std::apply(
        [](const auto&... command) {
            return std::vector<CommandInfo>{CommandInfo{
                command.name, detail::arg_specs<typename std::remove_cvref_t<decltype(command)>::request_type>(),
                command.lane, command.cancellable,
                detail::reply_info<typename std::remove_cvref_t<decltype(command)>::reply_type>()}...};
        },
        kCommands);
}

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

std::span<const CommandInfo> command_list() {
    static const std::vector<CommandInfo> commands = make_command_list();
    return commands;
}

std::span<const EventInfo> event_list() {
    static const std::vector<EventInfo> events = make_event_list();
    return events;
}

const CommandInfo* find_command(std::string_view name) {
    for (const auto& command : command_list()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

std::string detail::invalid_arg_prefix(std::string_view command, std::string_view key) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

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
        return base::json_text(nlohmann::json(*text));
    }
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    if (std::holds_alternative<Nothing>(value)) return "null";
    return base::json_text(nlohmann::json(std::get<Failure>(value).message));
}

}  // namespace lumaro
