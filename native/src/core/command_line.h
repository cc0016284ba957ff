// The program's own command line:
//   lumaro-voice [--automation] [--minimized] [FILE...]
//   lumaro-voice --dictate start|stop|toggle|cancel|status
// Files are what a file manager's "Open With" hands over (Exec=... %F).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumaro {

enum class DictateAction { start, stop, toggle, cancel, status };

struct CommandLine {
    bool automation = false;         // allow WebDriver to drive the main view
    bool minimized = false;          // the window starts minimised
    std::vector<std::string> files;  // absolute, so that no file can pass for an option
    // Sent to the running app (starting it when needed); this run is then no window.
    std::optional<DictateAction> dictate;
};

struct CommandLineError {
    std::string message;  // for standard error, before the usage line
};

// `args` excludes the program name. "--" ends the options; after it, every
// argument is a file. `working_dir` makes relative files absolute.
std::variant<CommandLine, CommandLineError> parse_command_line(std::span<const char* const> args,
                                                               const std::filesystem::path& working_dir);

// "start" and the others; nullopt for any other word.
std::optional<DictateAction> parse_dictate_action(std::string_view action);

inline constexpr const char* kUsage =
    "usage: lumaro-voice [--automation] [--minimized] [FILE...]\n"
    "       lumaro-voice --dictate start|stop|toggle|cancel|status\n"
    "  FILE          audio or video files to transcribe, in the running window if there is one\n"
    "  --automation  allow WebDriver to drive the window (each such run is a window of its own)\n"
    "  --minimized   start with the window minimised\n"
    "  --dictate     type speech into the focused window: start or stop listening (stop prints\n"
    "                the text), toggle, cancel (types nothing), or status (one JSON line)\n";

}  // namespace lumaro
