// Prints the page's typed list of commands and events
// (ui/src/core/commands.gen.ts) from the one declaration in commands.h. A test checks that the page's copy is
// current; the target update_page_commands rewrites it.
#include <cstdio>
#include <string>

#include "bridge.h"

namespace {

const char* type_name(lumaro::ArgKind kind) {
    switch (kind) {
        case lumaro::ArgKind::text: return "string";
        case lumaro::ArgKind::number: return "number";
        case lumaro::ArgKind::boolean: return "boolean";
        case lumaro::ArgKind::text_list: return "string[]";
    }
    return "never";
}

std::string object_type(const std::vector<lumaro::ArgSpec>& keys) {
    if (keys.empty()) return "Record<string, never>";
    std::string type = "{ ";
    for (size_t i = 0; i < keys.size(); ++i) {
        type += std::string(keys[i].key) + (keys[i].optional ? "?: " : ": ") + type_name(keys[i].kind);
        type += i + 1 < keys.size() ? "; " : " }";
    }
    return type;
}

}  // namespace

int main() {
    std::string out =
        "// Generated from native/src/core/commands.h by lumaro_print_page_commands: do not edit.\n"
        "// After changing a command there: cmake --build build --target update_page_commands\n"
        "\n"
        "/** The arguments each command reads, by command name. */\n"
        "export interface CommandArgs {\n";
    for (const auto& command : lumaro::command_list()) {
        out += "  " + std::string(command.name) + ": " + object_type(command.args) + ";\n";
    }
    out += "}\n\nexport type CommandName = keyof CommandArgs;\n\n";
    out += "/** The detail of each native event, sent as a CustomEvent named `lumaro:<name>` on window. */\n";
    out += "export interface NativeEvents {\n";
    for (const auto& event : lumaro::event_list()) {
        out += "  '" + std::string(event.name) + "': " + object_type(event.fields) + ";\n";
    }
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
