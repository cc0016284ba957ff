// The one writer of the structs commands.h declares (event details and
// replies): each field under its key, nested structs and lists included.
//
//   std::string text = declared_json_text(DeletedModel{.freed_bytes = 5070});  // {"freedBytes":5070}
//
// Keys come out in the JSON library's order (sorted), as the page never
// depends on it; texts that are not valid UTF-8 are repaired, not refused.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumaro/base/json_text.h"

namespace lumaro {

template <typename Value>
nlohmann::json declared_json(const Value& value);

namespace detail {

template <typename T>
concept DeclaresFields = requires {
    T::fields();
};

template <typename T>
struct is_list : std::false_type {};
template <typename T>
struct is_list<std::vector<T>> : std::true_type {};

}  // namespace detail

template <typename Value>
nlohmann::json declared_json(const Value& value) {
    if constexpr (detail::DeclaresFields<Value>) {
        nlohmann::json object = nlohmann::json::object();
        std::apply(
            [&](const auto&... fields) {
                ((object[std::string(fields.key)] = declared_json(value.*fields.member)), ...);
            },
            Value::fields());
        return object;
    } else if constexpr (detail::is_list<Value>::value) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& item : value) array.push_back(declared_json(item));
        return array;
    } else {
        static_assert(std::is_same_v<Value, std::string> || std::is_same_v<Value, bool> || std::is_arithmetic_v<Value>,
                      "a declared member is a text, a bool, a number, a list or a struct with fields()");
        return nlohmann::json(value);
    }
}

template <typename Value>
std::string declared_json_text(const Value& value) {
    return base::json_text(declared_json(value));
}

}  // namespace lumaro
