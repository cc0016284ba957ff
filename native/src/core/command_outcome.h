// What a command gives back to the page: a text, a boolean, nothing, or a
// failure message. Failures are plain texts; nothing else crosses the bridge.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lumaro {

struct Nothing {
    bool operator==(const Nothing&) const = default;
};

struct Failure {
    std::string message;
    bool operator==(const Failure&) const = default;
};

class CommandOutcome {
public:
    using Value = std::variant<std::string, bool, Nothing, Failure>;

    static CommandOutcome text(std::string value) {
        return CommandOutcome(Value(std::in_place_index<0>, std::move(value)));
    }
    static CommandOutcome boolean(bool value) { return CommandOutcome(Value(std::in_place_index<1>, value)); }
    static CommandOutcome nothing() { return CommandOutcome(Value(std::in_place_index<2>)); }
    static CommandOutcome failure(std::string message) {
        return CommandOutcome(Value(std::in_place_index<3>, Failure{std::move(message)}));
    }

    bool failed() const { return std::holds_alternative<Failure>(value_); }
    const Value& value() const { return value_; }
    Value& value() { return value_; }

    bool operator==(const CommandOutcome&) const = default;

private:
    explicit CommandOutcome(Value value) : value_(std::move(value)) {}
    Value value_;
};

}  // namespace lumaro
