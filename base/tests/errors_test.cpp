#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/base/os_error.h"
#include "lumaro/base/result.h"

namespace lumaro::base {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error{std::string("not a digit: ") + c};
    return c - '0';
}

// A failure handed on unchanged, as callers do at every layer.
Result<std::vector<int>> parse_digits(const std::string& text) {
    std::vector<int> digits;
    for (char c : text) {
        auto digit = parse_digit(c);
        if (!digit) return digit.error();
        digits.push_back(*digit);
    }
    return digits;
}

TEST(Result, HoldsTheValueOrTheError) {
    const auto digits = parse_digits("407");
    ASSERT_TRUE(digits.ok());
    EXPECT_TRUE(static_cast<bool>(digits));
    EXPECT_EQ(digits.value(), (std::vector<int>{4, 0, 7}));
    EXPECT_EQ(digits->size(), 3u);

    const auto failed = parse_digits("4x7");
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(static_cast<bool>(failed));
    EXPECT_EQ(failed.error().message, "not a digit: x");
    EXPECT_EQ(failed.error().os_error, 0);
    EXPECT_THROW((void)failed.value(), std::bad_variant_access);
}

TEST(Result, MovesAMoveOnlyValueOut) {
    Result<std::unique_ptr<int>> held = std::make_unique<int>(5);
    std::unique_ptr<int> taken = std::move(held).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 5);
}

// A library's own error type, with a code its callers branch on.
enum class Kind { missing, corrupt };
struct CodedError {
    Kind kind;
    std::string message;
};

TEST(Result, CarriesAnotherErrorType) {
    Result<int, CodedError> failed = CodedError{Kind::corrupt, "bad header"};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::corrupt);
    EXPECT_EQ(failed.error().message, "bad header");

    Result<void, CodedError> none;
    EXPECT_TRUE(none.ok());
}

TEST(Result, VoidResultIsOkOrAnError) {
    Result<void> done;
    EXPECT_TRUE(done.ok());
    Result<void> refused = os_failure(EACCES);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().os_error, EACCES);
}

struct ErrorTextRow {
    const char* name;
    int errnum;
    const char* expected;
};

const ErrorTextRow kErrorTexts[] = {
    {"missing_file", ENOENT, "No such file or directory (os error 2)"},
    {"permission", EACCES, "Permission denied (os error 13)"},
    {"broken_pipe", EPIPE, "Broken pipe (os error 32)"},
    {"symlink_loop", ELOOP, "Too many levels of symbolic links (os error 40)"},
};

class OsErrorText : public ::testing::TestWithParam<ErrorTextRow> {};

TEST_P(OsErrorText, DescriptionThenNumber) {
    EXPECT_EQ(os_error_text(GetParam().errnum), GetParam().expected);
    const Error error = os_failure(GetParam().errnum);
    EXPECT_EQ(error.message, GetParam().expected);
    EXPECT_EQ(error.os_error, GetParam().errnum);
    EXPECT_EQ(os_error_description(GetParam().errnum) + " (os error " + std::to_string(GetParam().errnum) + ")",
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OsErrorText, ::testing::ValuesIn(kErrorTexts),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumaro::base
