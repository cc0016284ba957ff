#include "dictation/typist_choice.h"

#include <unistd.h>

#include <cstdlib>

#include "dictation/portal_keyboard_typist.h"
#include "dictation/virtual_keyboard_typist.h"
#include "dictation/xtest_typist.h"

namespace lumaro {

TypingEnvironment typing_environment_from_process() {
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    return {.display = variable("DISPLAY"), .wayland_display = variable("WAYLAND_DISPLAY"), .own_pid = ::getpid()};
}

namespace {

std::unique_ptr<Typist> key_typist(const TypingEnvironment& environment) {
    if (environment.wayland_display.empty() && !environment.display.empty()) {
        auto xtest = XTestTypist::open({.display = environment.display, .own_pid = environment.own_pid});
        if (xtest) return std::move(xtest).value();
    }
    if (!environment.wayland_display.empty()) {
        auto keyboard = VirtualKeyboardTypist::open(
            {.display = environment.wayland_display, .own_window_focused = environment.own_window_focused});
        if (keyboard) return std::move(keyboard).value();
    }
    auto portal = PortalKeyboardTypist::open({.bus_address = environment.session_bus,
                                              .token_file = environment.portal_token_file,
                                              .own_window_focused = environment.own_window_focused});
    if (portal) return std::move(portal).value();
    return nullptr;
}

}  // namespace

std::unique_ptr<Typist> choose_typist(const TypingEnvironment& environment, Clipboard& clipboard, Notifier& notifier) {
    if (std::unique_ptr<Typist> keys = key_typist(environment)) return keys;
    return std::make_unique<ClipboardTypist>(clipboard, notifier);
}

std::string typist_name(const TypingEnvironment& environment) {
    std::unique_ptr<Typist> keys = key_typist(environment);
    return keys ? std::string(keys->name()) : "clipboard";
}

}  // namespace lumaro
