// Types its arguments into the focused window through the app's XTest typist
// (or, with --virtual-keyboard, its Wayland virtual-keyboard typist), one
// type() call each, and says on standard error how long it took.
//
//   lumaro-type-text-e2e [--virtual-keyboard] [--key-gap-us N] [--settle-ms N] [--own-pid PID] [--enter] TEXT...
//
// --own-pid stands for the app's process: that process's windows are refused.
// --hold types nothing and keeps its keyboard until standard input ends: a
// headless compositor's seat has a keyboard (and its windows the focus) only
// while some keyboard exists, as a desktop's always does.
//
// Exit status 1 with the typist's message when it cannot type.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/typable_text.h"
#include "dictation/virtual_keyboard_typist.h"
#include "dictation/xtest_typist.h"

namespace {

// Each typist's own pace unless the command line names one.
struct Pace {
    std::optional<std::chrono::microseconds> key_gap;
    std::optional<std::chrono::milliseconds> settle;
};

lumaro::base::Result<std::unique_ptr<lumaro::Typist>> open_typist(bool virtual_keyboard, const Pace& pace,
                                                                  pid_t own_pid) {
    if (virtual_keyboard) {
        lumaro::VirtualKeyboardOptions options;
        options.key_gap = pace.key_gap.value_or(options.key_gap);
        options.settle = pace.settle.value_or(options.settle);
        auto typist = lumaro::VirtualKeyboardTypist::open(options);
        if (!typist) return typist.error();
        return std::unique_ptr<lumaro::Typist>(std::move(typist).value());
    }
    lumaro::XTestOptions options;
    options.key_gap = pace.key_gap.value_or(options.key_gap);
    options.settle = pace.settle.value_or(options.settle);
    options.own_pid = own_pid;
    auto typist = lumaro::XTestTypist::open(options);
    if (!typist) return typist.error();
    return std::unique_ptr<lumaro::Typist>(std::move(typist).value());
}

}  // namespace

int main(int argc, char** argv) {
    // The focused window may close while it is looked at; such an error is no reason to end.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Pace pace;
    pid_t own_pid = 0;
    bool enter = false;
    bool virtual_keyboard = false;
    bool hold = false;
    std::vector<std::string> texts;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--key-gap-us" && i + 1 < argc) {
            pace.key_gap = std::chrono::microseconds(std::atol(argv[++i]));
        } else if (arg == "--settle-ms" && i + 1 < argc) {
            pace.settle = std::chrono::milliseconds(std::atol(argv[++i]));
        } else if (arg == "--own-pid" && i + 1 < argc) {
            own_pid = static_cast<pid_t>(std::atol(argv[++i]));
        } else if (arg == "--virtual-keyboard") {
            virtual_keyboard = true;
        } else if (arg == "--hold") {
            hold = true;
        } else if (arg == "--enter") {
            enter = true;
        } else {
            texts.emplace_back(arg);
        }
    }
    auto typist = open_typist(virtual_keyboard, pace, own_pid);
    if (!typist) {
        std::fprintf(stderr, "%s\n", typist.error().message.c_str());
        return 1;
    }
    if (hold) {
        std::puts("HOLDING");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    const auto started = std::chrono::steady_clock::now();
    size_t characters = 0;
    auto outcome = (*typist)->begin();
    for (const std::string& text : texts) {
        if (!outcome) break;
        characters += lumaro::typable_code_points(text).size();
        outcome = (*typist)->type(text);
    }
    if (outcome) outcome = (*typist)->end(enter);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().message.c_str());
        return 1;
    }
    std::fprintf(stderr, "typed %zu characters in %.3f s (%.0f per second)\n", characters, seconds,
                 seconds > 0 ? static_cast<double>(characters) / seconds : 0.0);
    return 0;
}
