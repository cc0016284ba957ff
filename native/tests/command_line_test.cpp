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

// The line as parsed when `error` is empty; otherwise nothing, once the parser gave exactly that error.
std::optional<CommandLine> accepted(const std::vector<const char*>& args, const std::string& error) {
    auto parsed = parse_command_line(args, "/home/u");
    if (!error.empty()) {
        const auto* refused = std::get_if<CommandLineError>(&parsed);
        EXPECT_NE(refused, nullptr) << "accepted, but expected: " << error;
        if (refused != nullptr) {
            EXPECT_EQ(refused->message, error);
        }
        return std::nullopt;
    }
    if (const auto* refused = std::get_if<CommandLineError>(&parsed)) {
        ADD_FAILURE() << refused->message;
        return std::nullopt;
    }
    return std::get<CommandLine>(parsed);
}

TEST_P(ParseCommandLine, GivesOptionsAndAbsoluteFilesOrSaysWhatIsWrong) {
    const LineRow& row = GetParam();
    const std::optional<CommandLine> line = accepted(row.args, row.error);
    if (!line) return;
    EXPECT_EQ(line->automation, row.automation);
    EXPECT_EQ(line->files, row.files);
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
    const std::optional<CommandLine> line = accepted(row.args, row.error);
    if (!line) return;
    EXPECT_EQ(line->dictate, row.action);
    EXPECT_EQ(line->minimized, row.minimized);
    EXPECT_TRUE(line->files.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseDictate, ::testing::ValuesIn(kDictateRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumaro
