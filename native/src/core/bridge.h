// The command bridge's dispatcher: reading a command's request from the
// page's arguments as commands.h declares it, and the bridge's own failure
// messages. It knows nothing of the web view; the channel hands it arguments
// already taken out of the page's message.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "command_outcome.h"
#include "commands.h"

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

// text_list is for event details only: no request carries a list.
enum class ArgKind { text, number, boolean, text_list };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    bool optional = false;
};

// A command as the bridge sees it before reading its request: its name and
// the keys it reads, in reading order. Made from the declarations in commands.h.
struct CommandInfo {
    std::string_view name;
    std::vector<ArgSpec> args;
    Lane lane = Lane::queries;
    bool cancellable = false;
};

// Every declared command, in declaration order.
std::span<const CommandInfo> command_list();

// An event as the page sees it: its name and its detail's keys.
struct EventInfo {
    std::string_view name;
    std::vector<ArgSpec> fields;
};

// Every declared event, in declaration order.
std::span<const EventInfo> event_list();

// Looks a command up by its exact name; nullptr when there is none.
const CommandInfo* find_command(std::string_view name);

// How a JSON reader would describe a value it did not expect, e.g. "integer `3`".
std::string describe_unexpected(const ArgValue& value);

namespace detail {

template <typename Value>
constexpr ArgKind arg_kind() {
    static_assert(std::is_same_v<Value, std::string> || std::is_same_v<Value, double> || std::is_same_v<Value, bool> ||
                      std::is_same_v<Value, std::vector<std::string>>,
                  "a member is a std::string, a double, a bool or (in an event) a list of strings");
    if constexpr (std::is_same_v<Value, std::string>) return ArgKind::text;
    if constexpr (std::is_same_v<Value, double>) return ArgKind::number;
    if constexpr (std::is_same_v<Value, bool>) return ArgKind::boolean;
    return ArgKind::text_list;
}

std::string invalid_arg_prefix(std::string_view command, std::string_view key);

// Moves one checked argument into its member; a failure names the key and what was wrong.
template <typename Request, typename Value>
std::optional<Failure> read_field(std::string_view command, const Field<Request, Value>& field, ArgMap& args,
                                  Request& request) {
    static_assert(arg_kind<Value>() != ArgKind::text_list, "requests carry no lists");
    auto found = args.find(field.key);
    if (found == args.end()) {
        if (field.optional) return std::nullopt;
        return Failure{invalid_arg_prefix(command, field.key) + "command " + std::string(command) +
                       " missing required key " + std::string(field.key)};
    }
    ArgValue& value = found->second;
    if constexpr (arg_kind<Value>() == ArgKind::text) {
        if (value.kind != ArgValue::Kind::string) {
            return Failure{invalid_arg_prefix(command, field.key) + "invalid type: " + describe_unexpected(value) +
                           ", expected a string"};
        }
        // Moved, not copied: a text can be a whole audio file.
        request.*field.member = std::move(value.text);
    } else if constexpr (arg_kind<Value>() == ArgKind::number) {
        if (value.kind != ArgValue::Kind::number) {
            return Failure{invalid_arg_prefix(command, field.key) + "invalid type: " + describe_unexpected(value) +
                           ", expected f64"};
        }
        request.*field.member = value.number;
    } else {
        if (value.kind != ArgValue::Kind::boolean) {
            return Failure{invalid_arg_prefix(command, field.key) + "invalid type: " + describe_unexpected(value) +
                           ", expected a boolean"};
        }
        request.*field.member = value.boolean;
    }
    return std::nullopt;
}

}  // namespace detail

// Reads a command's request from the page's arguments, key by key in
// declaration order; the first missing or mistyped key is the failure.
template <typename Request>
std::variant<Request, Failure> read_request(std::string_view command, ArgMap& args) {
    Request request{};
    std::optional<Failure> failure;
    std::apply(
        [&](const auto&... fields) {
            (void)((failure = detail::read_field(command, fields, args, request), !failure) && ...);
        },
        Request::fields());
    if (failure) return std::move(*failure);
    return request;
}

// Reads the request of the command called `name` and hands it to
// `handle(services, request)`, or gives the bridge's failure for an unknown
// name or a bad argument. `Services` is the app's AppServices; tests pass their own.
template <typename Services>
CommandOutcome dispatch(Services& services, std::string_view name, ArgMap args) {
    std::optional<CommandOutcome> outcome;
    std::apply(
        [&](const auto&... command) {
            (void)((command.name == name
                        ? (
                              outcome =
                                  [&] {
                                      using Request = typename std::remove_cvref_t<decltype(command)>::request_type;
                                      auto request = read_request<Request>(command.name, args);
                                      if (auto* failure = std::get_if<Failure>(&request)) {
                                          return CommandOutcome::failure(std::move(failure->message));
                                      }
                                      return handle(services, std::get<Request>(std::move(request)));
                                  }(),
                              true)
                        : false) ||
                   ...);
        },
        kCommands);
    if (outcome) return std::move(*outcome);
    return CommandOutcome::failure("Command " + std::string(name) + " not found");
}

// For tests and tools: the arguments of a JSON object (non-objects give no keys).
ArgMap args_from_json(const nlohmann::json& object);

// The reply as JSON text: a string, true/false or null; failures give their message as a JSON string.
std::string outcome_to_json(const CommandOutcome& outcome);

}  // namespace lumaro
