#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lumaro/base/json_text.h"

namespace lumaro::base {
namespace {

TEST(JsonText, IsCompact) {
    EXPECT_EQ(json_text(nlohmann::json{{"b", 1}, {"a", {true, nullptr}}}), R"({"a":[true,null],"b":1})");
}

TEST(JsonText, OrderedJsonKeepsInsertionOrder) {
    EXPECT_EQ(json_text(nlohmann::ordered_json{{"text", "x"}, {"language", "en"}}), R"({"text":"x","language":"en"})");
}

TEST(JsonText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // A plain dump() throws type_error 316 here.
    EXPECT_EQ(json_text(nlohmann::json("a\xFF"
                                       "b")),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

}  // namespace
}  // namespace lumaro::base
