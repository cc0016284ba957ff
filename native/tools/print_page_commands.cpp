// Prints the page's typed list of commands, their replies and events
// (ui/src/core/commands.gen.ts) from the one declaration in commands.h. A test checks that the page's copy is
// current; the target update_page_commands rewrites it.
#include <cstdio>
#include <string>

#include "bridge.h"

namespace {

using lumaro::ArgKind;
using lumaro::ArgSpec;

std::string object_type(const std::vector<ArgSpec>& keys);

std::string type_name(const ArgSpec& entry) {
    switch (entry.kind) {
        case ArgKind::text: return "string";
        case ArgKind::number:
        case ArgKind::integer: return "number";
        case ArgKind::boolean: return "boolean";
        case ArgKind::text_list: return "string[]";
        case ArgKind::number_list: return "number[]";
        case ArgKind::object: return object_type(entry.fields);
        case ArgKind::object_list: return "Array<" + object_type(entry.fields) + ">";
    }
    return "never";
}

std::string object_type(const std::vector<ArgSpec>& keys) {
    if (keys.empty()) return "Record<string, never>";
    std::string type = "{ ";
    for (size_t i = 0; i < keys.size(); ++i) {
        type += std::string(keys[i].key) + (keys[i].optional ? "?: " : ": ") + type_name(keys[i]);
        type += i + 1 < keys.size() ? "; " : " }";
    }
    return type;
}

std::string reply_type(const lumaro::ReplyInfo& reply) {
    switch (reply.form) {
        case lumaro::ReplyForm::nothing: return "null";
        case lumaro::ReplyForm::boolean: return "boolean";
        case lumaro::ReplyForm::text: return "string";
        case lumaro::ReplyForm::json: return type_name(reply.json);
    }
    return "never";
}

std::string shape_value(const ArgSpec& entry);

std::string fields_value(const std::vector<ArgSpec>& fields) {
    std::string value = "{";
    for (size_t i = 0; i < fields.size(); ++i) {
        value += (i == 0 ? " " : ", ") + std::string(fields[i].key) + ": " + shape_value(fields[i]);
    }
    return value + (fields.empty() ? "}" : " }");
}

// The same shape as a value the page's reader walks at run time.
std::string shape_value(const ArgSpec& entry) {
    std::string value = "{ type: ";
    switch (entry.kind) {
        case ArgKind::text: value += "'string'"; break;
        case ArgKind::number: value += "'number'"; break;
        case ArgKind::integer: value += "'integer'"; break;
        case ArgKind::boolean: value += "'boolean'"; break;
        case ArgKind::text_list: value += "'array', items: { type: 'string' }"; break;
        case ArgKind::number_list: value += "'array', items: { type: 'number' }"; break;
        case ArgKind::object: value += "'object', fields: " + fields_value(entry.fields); break;
        case ArgKind::object_list:
            value += "'array', items: { type: 'object', fields: " + fields_value(entry.fields) + " }";
            break;
    }
    if (entry.optional) value += ", optional: true";
    return value + " }";
}

std::string reply_shape(const lumaro::ReplyInfo& reply) {
    switch (reply.form) {
        case lumaro::ReplyForm::nothing: return "{ kind: 'nothing' }";
        case lumaro::ReplyForm::boolean: return "{ kind: 'boolean' }";
        case lumaro::ReplyForm::text: return "{ kind: 'text' }";
        case lumaro::ReplyForm::json: return "{ kind: 'json', shape: " + shape_value(reply.json) + " }";
    }
    return "{ kind: 'nothing' }";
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
    out += "/** What each command resolves with, once core/replies.ts has checked it against REPLY_SHAPES. */\n";
    out += "export interface CommandReplies {\n";
    for (const auto& command : lumaro::command_list()) {
        out += "  " + std::string(command.name) + ": " + reply_type(command.reply) + ";\n";
    }
    out +=
        "}\n\n"
        "/** A JSON value's expected shape; an optional key may be absent (or null). */\n"
        "export type Shape = (\n"
        "  | { type: 'string' | 'number' | 'integer' | 'boolean' }\n"
        "  | { type: 'array'; items: Shape }\n"
        "  | { type: 'object'; fields: Record<string, Shape> }\n"
        ") & { optional?: boolean };\n\n"
        "/** How a reply travels: null, a boolean, a text, or JSON text of a shape. */\n"
        "export type ReplyShape = { kind: 'nothing' | 'boolean' | 'text' } | { kind: 'json'; shape: Shape };\n\n"
        "export const REPLY_SHAPES: Record<CommandName, ReplyShape> = {\n";
    for (const auto& command : lumaro::command_list()) {
        out += "  " + std::string(command.name) + ": " + reply_shape(command.reply) + ",\n";
    }
    out += "};\n\n";
    out += "/** The detail of each native event, sent as a CustomEvent named `lumaro:<name>` on window. */\n";
    out += "export interface NativeEvents {\n";
    for (const auto& event : lumaro::event_list()) {
        out += "  '" + std::string(event.name) + "': " + object_type(event.fields) + ";\n";
    }
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
