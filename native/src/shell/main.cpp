// Lumaro Rorev: start-up and lifecycle.
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "app_config.h"
#include "app_window.h"
#include "app_services.h"
#include "bridge_channel.h"
#include "capture/recording_state.h"
#include "command_queue.h"
#include "installed_layout.h"
#include "models/model_manager.h"
#include "render_mode.h"
#include "transcription/commands.h"
#include "transcription/daemon_state.h"
#include "transcription/model_folder.h"
#include "window_icon.h"

namespace {

using namespace lumaro;

#ifdef LUMARO_E2E_BUILD
}  // namespace
namespace lumaro {
void install_raw_echo_handler(WebKitWebView* view);
}
namespace {
#endif

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

AppContext build_app_context() {
    return AppContext{AppIdentity{}, WindowConfig{}, embedded_files(), window_icon_rgba()};
}

// The context is built on a thread with a large stack, and waited for.
std::optional<AppContext> build_app_context_on_thread() {
    struct Job {
        std::optional<AppContext> context;
        bool failed = false;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* pending = static_cast<Job*>(data);
            pthread_setname_np(pthread_self(), "app-context");
            try {
                pending->context = build_app_context();
            } catch (...) {
                pending->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::fflush(stderr);
        _exit(101);
    }
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) return std::nullopt;
    return job.context;
}

std::string program_path(const char* argv0) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(argv0) : path.string();
}

struct App {
    App(AppContext app_context, WindowOptions options, std::string resource_dir)
        : context(std::move(app_context)),
          window_options(options),
          resources(std::move(resource_dir)),
          channel(lanes) {}

    AppContext context;
    WindowOptions window_options;
    std::string resources;
    std::array<CommandQueue, kLaneCount> lanes;
    BridgeChannel channel;
    std::unique_ptr<AppWindow> window;
    DaemonState* daemon = nullptr;  // ended at exit
};

void exit_now(App* app) {
    // Nothing is torn down but the daemon, which may be in the middle of a
    // transcription that nobody will read: it is killed at once. A running
    // recorder sees its standard input close and stops by itself.
    if (app != nullptr && app->daemon != nullptr) app->daemon->kill_at_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

gboolean ready_cb(gpointer data) {
    auto* app = static_cast<App*>(data);
    base::Result<std::unique_ptr<AppWindow>> window =
        AppWindow::create(app->context, app->window_options, app->channel);
    if (!window) {
        std::fprintf(stderr, "Failed to setup app: %s\n", window.error().message.c_str());
        std::fflush(stderr);
        _exit(101);
    }
    app->window = std::move(window).value();
    g_signal_connect(app->window->window(), "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { exit_now(static_cast<App*>(data)); }), app);
#ifdef LUMARO_E2E_BUILD
    install_raw_echo_handler(app->window->view());
#endif
    // The setup step runs before the loop can deliver any command from the page.
    seed_tiny_model(app->resources);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    WindowOptions window_options;
    if (argc == 2 && std::string_view(argv[1]) == "--automation") {
        window_options.automation = true;
    } else if (argc > 1) {
        std::fprintf(stderr, "usage: %s\n(the only argument accepted is --automation, for WebDriver)\n", argv[0]);
        return 2;
    }

    // A write to a child that has exited is an ordinary error, never fatal.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread or web view: WebKit reads these variables once.
    apply_render_mode();

#ifdef LUMARO_INSTALLED_BASE
    static const InstalledPaths installed = installed_paths(program_path(argv[0]), LUMARO_INSTALLED_BASE);
    static const ScriptPaths paths{installed.python_env, installed.daemon_script, installed.recorder_script};
#else
    static const ScriptPaths paths{PYTHON_ENV_PATH, DAEMON_SCRIPT_PATH, RECORDER_SCRIPT_PATH};
#endif
    // Managed state, registered once and alive until the process ends.
    // They are never destroyed: exit does not tear them down.
    auto* recording_state = new RecordingState(paths);
    auto* daemon_state = new DaemonState(paths);
    auto* transcriber = new DaemonTranscriber(*daemon_state);

    std::optional<AppContext> context = build_app_context_on_thread();
    if (!context) {
        std::fprintf(stderr, "lumaro-voice: the generated application context failed during its creation\n");
        return 101;
    }

    int gtk_argc = 1;
    char** gtk_argv = argv;
    GErrorOut error;
    if (!gtk_init_with_args(&gtk_argc, &gtk_argv, nullptr, nullptr, nullptr, error.out())) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "lumaro-voice: failed to start the window system: %s\n",
                     error ? error.message()
                           : (display != nullptr ? "cannot open the display" : "no display (DISPLAY is not set)"));
        return 101;
    }

    auto* app = new App(std::move(*context), window_options, resource_folder(program_path(argv[0])));
    // Events go to the page through the channel that carries its commands.
    auto* models = new ModelManager(app_model_manager_options(get_whisper_dir()), app->channel);
    auto* services = new AppServices{*recording_state, *transcriber, paths, app->channel, models};
    app->daemon = daemon_state;
    app->channel.serve(*services);
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, ready_cb, app, nullptr);
    gtk_main();
    exit_now(app);
}
