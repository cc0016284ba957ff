// A value, or an error a person can act on. Errors stop at every boundary (a public engine call, a
// command, a thread, a callback, a child process) as one of these. C++20 has no std::expected, so
// this small type does its job, with the same spelling where it can.
//
//   base::Result<std::string> read_name(const std::string& path);
//
//   base::Result<std::string> name = read_name(path);
//   if (!name) return name.error();                // hands the failure on unchanged
//   std::cout << name.value() << " " << name->size();
//
// The error type is a parameter so that a library can carry its own codes (the engine's
// whisper::Error); everything else uses Error below.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumaro::base {

struct Error {
    std::string message;  // written for the user
    int os_error = 0;     // the errno behind it when the operating system refused, else 0
};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Reading the value of a failed result throws std::bad_variant_access.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

// An operation that gives nothing back when it succeeds.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

}  // namespace lumaro::base
