#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/base/utf8.h"

namespace lumaro::base {
namespace {

struct LossyRow {
    const char* name;
    std::string bytes;
    std::string expected;
};

const std::string kFffd = "\xEF\xBF\xBD";

// The expected values are also what Python's bytes.decode("utf-8", "replace") gives, which the
// engine's token texts must match.
const LossyRow kLossyRows[] = {
    {"ascii", "RESULT: ok", "RESULT: ok"},
    {"empty", "", ""},
    {"valid_multibyte", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"},
    {"valid_word_and_note", "caf\xC3\xA9 \xE2\x99\xAA", "caf\xC3\xA9 \xE2\x99\xAA"},
    {"lone_continuation",
     "a\x80"
     "b",
     "a" + kFffd + "b"},
    {"truncated_three_byte_is_one_replacement",
     "\xE2\x82"
     "A",
     kFffd + "A"},
    {"truncated_at_end", "ok\xF0\x9F\x8E", "ok" + kFffd},
    {"overlong_two_byte", "\xC0\xAF", kFffd + kFffd},
    {"overlong_three_byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
    {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"above_max_code_point", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"ff_byte",
     "\xFF"
     "x",
     kFffd + "x"},
    {"bad_lead_then_valid", "\xF5\xC3\xA9", kFffd + "\xC3\xA9"},
    {"interrupted_by_ascii",
     "\xF0\x9F"
     "A\x80",
     kFffd + "A" + kFffd},
};

class Utf8Lossy : public ::testing::TestWithParam<LossyRow> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalSubpart) { EXPECT_EQ(utf8_lossy(GetParam().bytes), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Rows, Utf8Lossy, ::testing::ValuesIn(kLossyRows),
                         [](const auto& row) { return std::string(row.param.name); });

struct TrimRow {
    const char* name;
    std::string text;
    std::string expected;
};

const TrimRow kTrimRows[] = {
    {"nothing_to_trim", "RESULT:x", "RESULT:x"},
    {"empty", "", ""},
    {"only_white_space", " \t\r\n\v\f", ""},
    {"carriage_return_at_end", "RESULT:{}\r", "RESULT:{}"},
    {"blanks_both_ends", "  a b  ", "a b"},
    {"no_break_space_and_ideographic_space", "\xC2\xA0x\xE3\x80\x80", "x"},
    {"next_line_and_line_separator", "\xC2\x85x\xE2\x80\xA8", "x"},
    {"en_quad_and_narrow_nbsp", "\xE2\x80\x80x\xE2\x80\xAF", "x"},
    {"zero_width_space_is_not_white_space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
    {"inner_white_space_kept", "a \r b", "a \r b"},
    {"multibyte_text_kept", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
};

class TrimUnicodeWhiteSpace : public ::testing::TestWithParam<TrimRow> {};

TEST_P(TrimUnicodeWhiteSpace, StripsWhiteSpacePropertyAtBothEnds) {
    EXPECT_EQ(trim_unicode_whitespace(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, TrimUnicodeWhiteSpace, ::testing::ValuesIn(kTrimRows),
                         [](const auto& row) { return std::string(row.param.name); });

// The last code point of each sequence length, written and read back.
TEST(AppendUtf8, WritesEachLengthAndReadsBack) {
    for (const auto& [code_point, bytes] : std::vector<std::pair<char32_t, std::string>>{
             {U'A', "A"}, {0x7FF, "\xDF\xBF"}, {0xFFFD, "\xEF\xBF\xBD"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}}) {
        std::string out = "x";
        append_utf8(out, code_point);
        EXPECT_EQ(out, "x" + bytes);
        EXPECT_EQ(utf8_sequence_length(bytes), bytes.size());
        EXPECT_EQ(utf8_code_point(bytes), code_point);
    }
}

}  // namespace
}  // namespace lumaro::base
