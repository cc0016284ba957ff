#include "command_line.h"

#include <string_view>

namespace lumaro {

std::variant<CommandLine, CommandLineError> parse_command_line(std::span<const char* const> args,
                                                               const std::filesystem::path& working_dir) {
    CommandLine line;
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg(args[i]);
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (!options_ended && arg == "--automation") {
            line.automation = true;
        } else if (!options_ended && arg == "--minimized") {
            line.minimized = true;
        } else if (!options_ended && arg == "--dictate") {
            const std::string_view action = i + 1 < args.size() ? std::string_view(args[++i]) : std::string_view();
            if (action.empty()) return CommandLineError{"--dictate needs one of start, stop, toggle, cancel, status"};
            std::optional<DictateAction> parsed = parse_dictate_action(action);
            if (!parsed)
                return CommandLineError{"unknown dictation action " + std::string(action) +
                                        " (start, stop, toggle, cancel or status)"};
            line.dictate = parsed;
        } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
            return CommandLineError{"unknown option " + std::string(arg)};
        } else if (arg.empty()) {
            return CommandLineError{"an empty file name"};
        } else {
            // "file:" URIs are not expected: the desktop entry asks for paths (%F).
            std::filesystem::path file(arg);
            line.files.push_back((file.is_absolute() ? file : working_dir / file).lexically_normal().string());
        }
    }
    if (line.dictate && !line.files.empty())
        return CommandLineError{"--dictate takes no files: open them in a run of their own"};
    return line;
}

std::optional<DictateAction> parse_dictate_action(std::string_view action) {
    if (action == "start") return DictateAction::start;
    if (action == "stop") return DictateAction::stop;
    if (action == "toggle") return DictateAction::toggle;
    if (action == "cancel") return DictateAction::cancel;
    if (action == "status") return DictateAction::status;
    return std::nullopt;
}

}  // namespace lumaro
