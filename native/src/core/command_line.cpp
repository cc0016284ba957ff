#include "command_line.h"

#include <string_view>

namespace lumaro {

std::variant<CommandLine, CommandLineError> parse_command_line(std::span<const char* const> args,
                                                               const std::filesystem::path& working_dir) {
    CommandLine line;
    bool options_ended = false;
    for (const char* arg_text : args) {
        const std::string_view arg(arg_text);
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (!options_ended && arg == "--automation") {
            line.automation = true;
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
    return line;
}

}  // namespace lumaro
