// JSON as one line of text for another process or the page. Text we did not make (a transcript,
// a file name) can hold bytes that are not UTF-8; they become U+FFFD instead of failing the write,
// as the receiving side would repair them the same way.
//
//   std::string line = base::json_text(nlohmann::json{{"phase", "loading"}});   // {"phase":"loading"}
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lumaro::base {

// Compact (no white space between tokens); `json` or `ordered_json`, keeping that type's key order.
template <typename Json>
std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lumaro::base
