// The program's own command line: `lumaro-voice [--automation] [FILE...]`.
// Files are what a file manager's "Open With" hands over (Exec=... %F).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace lumaro {

struct CommandLine {
    bool automation = false;         // allow WebDriver to drive the main view
    std::vector<std::string> files;  // absolute, so that no file can pass for an option
};

struct CommandLineError {
    std::string message;  // for standard error, before the usage line
};

// `args` excludes the program name. "--" ends the options; after it, every
// argument is a file. `working_dir` makes relative files absolute.
std::variant<CommandLine, CommandLineError> parse_command_line(std::span<const char* const> args,
                                                               const std::filesystem::path& working_dir);

inline constexpr const char* kUsage =
    "usage: lumaro-voice [--automation] [FILE...]\n"
    "  FILE          audio or video files to transcribe, in the running window if there is one\n"
    "  --automation  allow WebDriver to drive the window (each such run is a window of its own)\n";

}  // namespace lumaro
