#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.h"

namespace lumaro {
namespace {

struct LineRow {
    const char* name;
    std::vector<const char*> args;
    bool automation;
    std::vector<std::string> files;
    std::string error;  // "" when the line is accepted
};

const LineRow kLineRows[] = {
    {"nothing", {}, false, {}, ""},
    {"automation", {"--automation"}, true, {}, ""},
    {"absolute_file", {"/music/talk.mp3"}, false, {"/music/talk.mp3"}, ""},
    {"relative_files_from_the_working_folder",
     {"talk.mp3", "../b/c d.wav"},
     false,
     {"/home/u/talk.mp3", "/home/b/c d.wav"},
     ""},
    {"automation_among_files", {"a.wav", "--automation", "b.wav"}, true, {"/home/u/a.wav", "/home/u/b.wav"}, ""},
    {"dash_dash_ends_options", {"--", "--automation", "-x.wav"}, false, {"/home/u/--automation", "/home/u/-x.wav"}, ""},
    {"a_lone_dash_is_a_file", {"-"}, false, {"/home/u/-"}, ""},
    {"unknown_option", {"--bogus"}, false, {}, "unknown option --bogus"},
    {"unknown_short_option", {"a.wav", "-v"}, false, {}, "unknown option -v"},
    {"empty_name", {""}, false, {}, "an empty file name"},
};

class ParseCommandLine : public ::testing::TestWithParam<LineRow> {};

TEST_P(ParseCommandLine, GivesOptionsAndAbsoluteFilesOrSaysWhatIsWrong) {
    const LineRow& row = GetParam();
    auto parsed = parse_command_line(row.args, "/home/u");
    if (!row.error.empty()) {
        ASSERT_TRUE(std::holds_alternative<CommandLineError>(parsed));
        EXPECT_EQ(std::get<CommandLineError>(parsed).message, row.error);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << std::get<CommandLineError>(parsed).message;
    EXPECT_EQ(std::get<CommandLine>(parsed).automation, row.automation);
    EXPECT_EQ(std::get<CommandLine>(parsed).files, row.files);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseCommandLine, ::testing::ValuesIn(kLineRows),
                         [](const auto& row) { return std::string(row.param.name); });

struct DictateRow {
    const char* name;
    std::vector<const char*> args;
    std::optional<DictateAction> action;
    bool minimized;
    std::string error;  // "" when the line is accepted
};

const DictateRow kDictateRows[] = {
    {"start", {"--dictate", "start"}, DictateAction::start, false, ""},
    {"stop", {"--dictate", "stop"}, DictateAction::stop, false, ""},
    {"toggle", {"--dictate", "toggle"}, DictateAction::toggle, false, ""},
    {"cancel", {"--dictate", "cancel"}, DictateAction::cancel, false, ""},
    {"status", {"--dictate", "status"}, DictateAction::status, false, ""},
    {"minimized_window", {"--minimized"}, std::nullopt, true, ""},
    {"no_action", {"--dictate"}, std::nullopt, false, "--dictate needs one of start, stop, toggle, cancel, status"},
    {"unknown_action",
     {"--dictate", "Start"},
     std::nullopt,
     false,
     "unknown dictation action Start (start, stop, toggle, cancel or status)"},
    {"files_beside_a_dictation",
     {"--dictate", "stop", "talk.wav"},
     std::nullopt,
     false,
     "--dictate takes no files: open them in a run of their own"},
};

class ParseDictate : public ::testing::TestWithParam<DictateRow> {};

TEST_P(ParseDictate, GivesTheActionOrSaysWhatIsWrong) {
    const DictateRow& row = GetParam();
    auto parsed = parse_command_line(row.args, "/home/u");
    if (!row.error.empty()) {
        ASSERT_TRUE(std::holds_alternative<CommandLineError>(parsed));
        EXPECT_EQ(std::get<CommandLineError>(parsed).message, row.error);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << std::get<CommandLineError>(parsed).message;
    EXPECT_EQ(std::get<CommandLine>(parsed).dictate, row.action);
    EXPECT_EQ(std::get<CommandLine>(parsed).minimized, row.minimized);
    EXPECT_TRUE(std::get<CommandLine>(parsed).files.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseDictate, ::testing::ValuesIn(kDictateRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumaro
