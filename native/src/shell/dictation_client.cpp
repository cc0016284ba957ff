#include "dictation_client.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gio/gio.h>

#include "dictation/dictation.h"
#include "dictation/typist_choice.h"
#include "dictation_bus.h"
#include "glib_ptr.h"
#include "lumaro/base/child_process.h"

namespace lumaro {
namespace {

// A cold start loads GTK and WebKit; on a busy machine that takes seconds.
constexpr auto kAppStartLimit = std::chrono::seconds(60);
// Start waits for the recorder's first block (at most 10 s) and the daemon.
constexpr int kStartCallLimitMs = 60'000;

using GVariantPtr = GlibPtr<GVariant, g_variant_unref>;

// GApplication's rule: the id with '.' turned to '/' and '-' to '_'.
std::string object_path_of(const std::string& id) {
    std::string path = "/" + id;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

bool name_has_owner(GDBusConnection* bus, const std::string& name) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
}

bool answers_status(GDBusConnection* bus, const std::string& id) {
    GVariantPtr reply(g_dbus_connection_call_sync(bus, id.c_str(), object_path_of(id).c_str(), kDictationInterface,
                                                  "Status", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr));
    return reply != nullptr;
}

int failed(const std::string& message) {
    std::fprintf(stderr, "lumaro-voice: %s\n", message.c_str());
    return 1;
}

// Starts the app minimised, apart from this run: it must outlive it and never
// hold this run's output open (a caller reading it to its end would wait for ever).
base::Result<void> start_app(GDBusConnection* bus, const DictateClientOptions& options) {
    auto app = base::ChildProcess::spawn({.program = options.program,
                                          .args = {"--minimized"},
                                          .in = base::Stdio::null,
                                          .out = base::Stdio::null,
                                          .err = base::Stdio::null});
    if (!app) return base::Error{"cannot start the app: " + app.error().message};
    const auto deadline = std::chrono::steady_clock::now() + kAppStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The app owns its name a moment before it offers dictation there.
        if (answers_status(bus, options.application_id)) return {};
        if (app->has_exited()) return base::Error{"the app ended as it started"};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return base::Error{"the app did not come up on the session bus"};
}

std::string idle_status() { return status_line(DictationState::idle, typist_name(typing_environment_from_process())); }

}  // namespace

int run_dictate_command(DictateAction action, const DictateClientOptions& options) {
    GErrorOut error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return failed(std::string("dictation needs the session bus: ") + error.message());

    if (!name_has_owner(bus.get(), options.application_id)) {
        switch (action) {
            case DictateAction::status: std::printf("%s\n", idle_status().c_str()); return 0;
            case DictateAction::stop: return failed("No dictation is running.");
            case DictateAction::cancel: return 0;
            case DictateAction::start:
            case DictateAction::toggle:
                if (auto started = start_app(bus.get(), options); !started) return failed(started.error().message);
                break;
        }
    }

    const char* method = "Status";
    const GVariantType* reply_type = G_VARIANT_TYPE("(s)");
    int limit_ms = 10'000;
    switch (action) {
        case DictateAction::start:
            method = "Start", reply_type = G_VARIANT_TYPE("()"), limit_ms = kStartCallLimitMs;
            break;
        case DictateAction::stop: method = "Stop", reply_type = G_VARIANT_TYPE("(ss)"), limit_ms = G_MAXINT; break;
        case DictateAction::toggle: method = "Toggle", reply_type = G_VARIANT_TYPE("(bss)"), limit_ms = G_MAXINT; break;
        case DictateAction::cancel: method = "Cancel", reply_type = G_VARIANT_TYPE("(b)"); break;
        case DictateAction::status: break;
    }
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), options.application_id.c_str(), object_path_of(options.application_id).c_str(), kDictationInterface,
        method, nullptr, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms, nullptr, error.out()));
    if (!reply) {
        const bool from_app = g_dbus_error_is_remote_error(*error.out()) != FALSE;
        // A remote error's text starts with its name; the person wants the reason.
        g_dbus_error_strip_remote_error(*error.out());
        return failed(from_app ? std::string(error.message())
                               : std::string("the app did not answer: ") + error.message());
    }
    const auto print_text = [](const char* text, const char* typing_error) {
        std::printf("%s\n", text);
        std::fflush(stdout);
        if (*typing_error == '\0') return 0;
        return failed(std::string("the text was not all typed: ") + typing_error + " It is in the app's log.");
    };
    if (action == DictateAction::stop) {
        const char* text = nullptr;
        const char* typing_error = nullptr;
        g_variant_get(reply.get(), "(&s&s)", &text, &typing_error);
        return print_text(text, typing_error);
    }
    if (action == DictateAction::toggle) {
        gboolean stopped = FALSE;
        const char* text = nullptr;
        const char* typing_error = nullptr;
        g_variant_get(reply.get(), "(b&s&s)", &stopped, &text, &typing_error);
        return stopped ? print_text(text, typing_error) : 0;
    }
    if (action == DictateAction::status) {
        const char* json = nullptr;
        g_variant_get(reply.get(), "(&s)", &json);
        std::printf("%s\n", json);
    }
    return 0;
}

}  // namespace lumaro
