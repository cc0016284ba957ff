// The command bridge's dispatcher: reading a command's request from the
// page's arguments and writing its reply as commands.h declares them, and the
// bridge's own failure messages. It knows nothing of the web view; the channel hands it arguments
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
#include "declared_json.h"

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

// Requests carry only text, number and boolean; replies and event details
// may also hold integers, lists and structs.
enum class ArgKind { text, number, integer, boolean, text_list, number_list, object, object_list };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    bool optional = false;
    // An object's keys, or those of each item of an object_list.
    std::vector<ArgSpec> fields = {};
};

// How a reply reaches the page: nothing (null), a boolean, a text, or a JSON
// text whose shape is `json` (its key is empty).
enum class ReplyForm { nothing, boolean, text, json };

struct ReplyInfo {
    ReplyForm form = ReplyForm::nothing;
    ArgSpec json = {"", ArgKind::object};
};

// A command as the bridge sees it before reading its request: its name, the
// keys it reads in reading order, and the form of its reply. Made from the
// declarations in commands.h.
struct CommandInfo {
    std::string_view name;
    std::vector<ArgSpec> args;
    Lane lane = Lane::queries;
    bool cancellable = false;
    ReplyInfo reply = {};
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
    if constexpr (std::is_same_v<Value, std::string>) {
        return ArgKind::text;
    } else if constexpr (std::is_same_v<Value, bool>) {
        return ArgKind::boolean;
    } else if constexpr (std::is_floating_point_v<Value>) {
        return ArgKind::number;
    } else if constexpr (std::is_integral_v<Value>) {
        return ArgKind::integer;
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
        return ArgKind::text_list;
    } else if constexpr (std::is_same_v<Value, std::vector<double>>) {
        return ArgKind::number_list;
    } else if constexpr (is_list<Value>::value) {
        static_assert(DeclaresFields<typename Value::value_type>, "a list holds texts or structs with fields()");
        return ArgKind::object_list;
    } else {
        static_assert(DeclaresFields<Value>, "a member is a text, a number, a bool, a list or a struct with fields()");
        return ArgKind::object;
    }
}

template <typename Declared>
std::vector<ArgSpec> arg_specs();

template <typename Value>
ArgSpec arg_spec(std::string_view key, bool optional) {
    constexpr ArgKind kind = arg_kind<Value>();
    if constexpr (kind == ArgKind::object) {
        return {key, kind, optional, arg_specs<Value>()};
    } else if constexpr (kind == ArgKind::object_list) {
        return {key, kind, optional, arg_specs<typename Value::value_type>()};
    } else {
        return {key, kind, optional};
    }
}

// The keys of a struct with fields(), in declaration order.
template <typename Declared>
std::vector<ArgSpec> arg_specs() {
    return std::apply(
        [](const auto&... fields) {
            return std::vector<ArgSpec>{
                arg_spec<typename std::remove_cvref_t<decltype(fields)>::value_type>(fields.key, fields.optional)...};
        },
        Declared::fields());
}

template <typename T>
struct is_json_text : std::false_type {};
template <typename Shape>
struct is_json_text<JsonText<Shape>> : std::true_type {};

template <typename Reply>
ReplyInfo reply_info() {
    if constexpr (std::is_void_v<Reply>) {
        return {ReplyForm::nothing};
    } else if constexpr (std::is_same_v<Reply, bool>) {
        return {ReplyForm::boolean};
    } else if constexpr (std::is_same_v<Reply, std::string>) {
        return {ReplyForm::text};
    } else if constexpr (is_json_text<Reply>::value) {
        return {ReplyForm::json, arg_spec<typename Reply::shape_type>("", false)};
    } else {
        return {ReplyForm::json, arg_spec<Reply>("", false)};
    }
}

std::string invalid_arg_prefix(std::string_view command, std::string_view key);

// Moves one checked argument into its member; a failure names the key and what was wrong.
template <typename Request, typename Value>
std::optional<Failure> read_field(std::string_view command, const Field<Request, Value>& field, ArgMap& args,
                                  Request& request) {
    static_assert(arg_kind<Value>() == ArgKind::text || arg_kind<Value>() == ArgKind::number ||
                      arg_kind<Value>() == ArgKind::boolean,
                  "a request carries texts, numbers (double) and booleans");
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

// The reply as the page receives it: a struct or a list as JSON text, a
// JsonText's text unchanged.
template <typename Reply>
CommandOutcome encode_reply(CommandResult<Reply> result) {
    if (!result) return CommandOutcome::failure(result.error().message);
    if constexpr (std::is_void_v<Reply>) {
        return CommandOutcome::nothing();
    } else if constexpr (std::is_same_v<Reply, bool>) {
        return CommandOutcome::boolean(*result);
    } else if constexpr (std::is_same_v<Reply, std::string>) {
        return CommandOutcome::text(std::move(result).value());
    } else if constexpr (detail::is_json_text<Reply>::value) {
        return CommandOutcome::text(std::move(result).value().text);
    } else {
        return CommandOutcome::text(declared_json_text(*result));
    }
}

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

// Reads the request of the command called `name`, hands it to
// `handle(services, request)` and encodes its reply, or gives the bridge's
// failure for an unknown name or a bad argument. `Services` is the app's AppServices; tests pass their own.
template <typename Services>
CommandOutcome dispatch(Services& services, std::string_view name, ArgMap args) {
    std::optional<CommandOutcome> outcome;
    std::apply(
        [&](const auto&... command) {
            (void)((command.name == name
                        ? (
                              outcome =
                                  [&] {
                                      using Entry = std::remove_cvref_t<decltype(command)>;
                                      using Request = typename Entry::request_type;
                                      using Reply = typename Entry::reply_type;
                                      auto request = read_request<Request>(command.name, args);
                                      if (auto* failure = std::get_if<Failure>(&request)) {
                                          return CommandOutcome::failure(std::move(failure->message));
                                      }
                                      static_assert(std::is_same_v<decltype(handle(services, std::declval<Request>())),
                                                                   CommandResult<Reply>>,
                                                    "the handler returns the reply declared in kCommands");
                                      return encode_reply<Reply>(
                                          handle(services, std::get<Request>(std::move(request))));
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
