// Prints the page's typed list of commands (ui/src/core/commands.gen.ts) from
// the one declaration in commands.h. A test checks that the page's copy is
// current; the target update_page_commands rewrites it.
#include <cstdio>
#include <string>

#include "bridge.h"

namespace {

std::string argument_type(const lumaro::CommandInfo& command) {
    if (command.args.empty()) return "Record<string, never>";
    std::string type = "{ ";
    for (size_t i = 0; i < command.args.size(); ++i) {
        const lumaro::ArgSpec& arg = command.args[i];
        type += std::string(arg.key) + ": " + (arg.kind == lumaro::ArgKind::text ? "string" : "number");
        type += i + 1 < command.args.size() ? "; " : " }";
    }
    return type;
}

}  // namespace

int main() {
    std::string out =
        "// Generated from native/src/commands.h by lumaro_print_page_commands: do not edit.\n"
        "// After changing a command there: cmake --build build --target update_page_commands\n"
        "\n"
        "/** The arguments each command reads, by command name. */\n"
        "export interface CommandArgs {\n";
    for (const auto& command : lumaro::command_list()) {
        out += "  " + std::string(command.name) + ": " + argument_type(command) + ";\n";
    }
    out += "}\n\nexport type CommandName = keyof CommandArgs;\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
