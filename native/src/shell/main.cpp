// Lumaro Rorev: start-up and lifecycle.
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtk/gtk.h>

#include "app_config.h"
#include "app_window.h"
#include "api_server/api_server.h"
#include "app_services.h"
#include "bridge_channel.h"
#include "capture/recording_state.h"
#include "close_question.h"
#include "command_line.h"
#include "command_queue.h"
#include "desktop_clipboard.h"
#include "dictation/dictation.h"
#include "dictation/dictation_settings.h"
#include "dictation/dictation_shortcut.h"
#include "dictation/portal_keyboard_typist.h"
#include "dictation/typist_choice.h"
#include "desktop_notifications.h"
#include "dictation_bus.h"
#include "dictation_indicator.h"
#include "dictation_client.h"
#include "file_drop.h"
#include "files/opened_files.h"
#include "files/remembered_folders.h"
#include "gtk_file_dialogs.h"
#include "installed_layout.h"
#include "lumaro/base/utf8.h"
#include "media/media_library.h"
#include "media_server.h"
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

// The server for other apps listens where they are told to reach it: 8765, or LUMARO_SERVE_PORT
// for a computer where that port is taken (0: any free one, shown on the page).
int api_server_port() {
    constexpr int kDefault = 8765;
    const char* text = std::getenv("LUMARO_SERVE_PORT");
    if (text == nullptr || *text == '\0') return kDefault;
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "lumaro-voice: LUMARO_SERVE_PORT is '%s', not a port (0 to 65535); using %d\n", text,
                     kDefault);
        return kDefault;
    }
    return static_cast<int>(port);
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
          channel(lanes),
          media(media_files_store(context.identity.identifier), media_cache_folder(context.identity.identifier)),
          opened(channel, &media),
          notifications(std::string(context.identity.identifier)),
          indicator(notifications, std::string(context.identity.identifier), [this] {
              if (dictation_bus != nullptr) dictation_bus->perform(ShortcutAction::stop);
          }) {}

    AppContext context;
    WindowOptions window_options;
    std::string resources;
    std::array<CommandQueue, kLaneCount> lanes;
    BridgeChannel channel;
    std::unique_ptr<AppWindow> window;
    GtkFileDialogs dialogs;  // made on the main thread, like the channel
    MediaLibrary media;
    OpenedFiles opened;
    DaemonState* daemon = nullptr;            // ended at exit
    DaemonState* dictation_daemon = nullptr;  // likewise
    RecordingState* recording = nullptr;
    DesktopClipboard clipboard;
    DictationBus* dictation_bus = nullptr;
    DesktopNotifications notifications;
    DictationIndicator indicator;
    AppServices* services = nullptr;
    // Where Wayland cannot say whose window has the focus, dictation asks this.
    std::atomic<bool> window_active{false};
};

class DiscardedEvents final : public EventSink {
public:
    void send(std::string_view, std::string) override {}
};

void exit_now(App* app) {
    // Nothing is torn down but the daemon, which may be in the middle of a
    // transcription that nobody will read: it is killed at once. A running
    // recorder sees its standard input close and stops by itself.
    if (app != nullptr && app->daemon != nullptr) app->daemon->kill_at_exit();
    if (app != nullptr && app->dictation_daemon != nullptr) app->dictation_daemon->kill_at_exit();
    // The server for other apps ends with the app, removing its uploads as it goes.
    if (app != nullptr && app->services != nullptr && app->services->api_server != nullptr)
        app->services->api_server->stop_at_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

// The one window, made on the first activation and shown again on later ones.
void show_window(App* app, GtkApplication* application) {
    if (app->window) {
        gtk_window_present(GTK_WINDOW(app->window->window()));
        return;
    }
    base::Result<std::unique_ptr<AppWindow>> window =
        AppWindow::create(app->context, app->window_options, app->channel);
    if (!window) {
        std::fprintf(stderr, "Failed to setup app: %s\n", window.error().message.c_str());
        std::fflush(stderr);
        _exit(101);
    }
    app->window = std::move(window).value();
    gtk_application_add_window(application, GTK_WINDOW(app->window->window()));
    app->dialogs.set_parent(GTK_WINDOW(app->window->window()));
    accept_file_drops(app->window->view(), app->opened);
    if (app->recording != nullptr)
        ask_before_closing_a_recording(GTK_WINDOW(app->window->window()), *app->recording, app->channel);
    g_signal_connect(app->window->window(), "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer app_data) { exit_now(static_cast<App*>(app_data)); }), app);
    g_signal_connect(app->window->window(), "notify::is-active",
                     G_CALLBACK(+[](GObject* toplevel, GParamSpec*, gpointer app_data) {
                         static_cast<App*>(app_data)->window_active = gtk_window_is_active(GTK_WINDOW(toplevel));
                     }),
                     app);
#ifdef LUMARO_E2E_BUILD
    install_raw_echo_handler(app->window->view());
#endif
    // The setup step runs before the loop can deliver any command from the page.
    seed_tiny_model(app->resources);
}

void activate_cb(GtkApplication* application, App* app) { show_window(app, application); }

// Only the first instance starts up: it alone answers dictation on the bus.
void startup_cb(GtkApplication* application, App* app) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application));
    app->notifications.set_connection(bus);
    app->indicator.set_connection(bus);
    const char* path = g_application_get_dbus_object_path(G_APPLICATION(application));
    if (bus != nullptr && path != nullptr && app->dictation_bus != nullptr) app->dictation_bus->offer(bus, path);
    // A dictation may come before the page has listed the devices (the app
    // started by `--dictate start`): its capture starts at once all the same.
    if (app->recording != nullptr) app->recording->prepare_standby();
    if (app->services != nullptr && app->services->dictation_shortcut != nullptr) {
        // Off the window's thread: through the portal, the desktop may ask the user first.
        std::thread([services = app->services] {
            const DictationSettings kept = services->dictation_settings->get();
            if (auto grabbed = services->dictation_shortcut->set(kept.shortcut, kept.shortcut_mode); !grabbed)
                std::fprintf(stderr, "lumaro-voice: %s\n", grabbed.error().message.c_str());
        }).detach();
    }
}

// Files from this launch's command line or a later one's, or from "Open With".
void open_cb(GtkApplication* application, GFile** files, gint n_files, const gchar*, App* app) {
    show_window(app, application);
    std::vector<std::string> paths;
    for (gint i = 0; i < n_files; ++i) {
        GCharPtr path(g_file_get_path(files[i]));
        if (!path) {
            GCharPtr uri(g_file_get_uri(files[i]));
            std::fprintf(stderr, "lumaro-voice: cannot open %s: only local files can be transcribed\n", uri.get());
            continue;
        }
        // The page could only be handed a mangled name, which names no file.
        if (base::utf8_lossy(path.get()) != path.get()) {
            std::fprintf(stderr, "lumaro-voice: cannot open \"%s\": its name is not valid UTF-8\n",
                         base::utf8_lossy(path.get()).c_str());
            continue;
        }
        paths.emplace_back(path.get());
    }
    app->opened.deliver(std::move(paths));
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code no_folder;
    const std::filesystem::path working_dir = std::filesystem::current_path(no_folder);
    auto parsed = parse_command_line(std::span<const char* const>(argv + 1, argc - 1), working_dir);
    if (auto* wrong = std::get_if<CommandLineError>(&parsed)) {
        std::fprintf(stderr, "lumaro-voice: %s\n%s", wrong->message.c_str(), kUsage);
        return 2;
    }
    const CommandLine& command_line = std::get<CommandLine>(parsed);
    if (command_line.dictate) {
        return run_dictate_command(*command_line.dictate, {.application_id = std::string(AppIdentity{}.identifier),
                                                           .program = program_path(argv[0])});
    }
    WindowOptions window_options;
    window_options.automation = command_line.automation;
    window_options.minimized = command_line.minimized;

    // A write to a child that has exited is an ordinary error, never fatal.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread or web view: WebKit reads these variables once.
    apply_render_mode();

#ifdef LUMARO_INSTALLED_BASE
    static const InstalledPaths installed = installed_paths(program_path(argv[0]), LUMARO_INSTALLED_BASE);
    static const ScriptPaths paths{installed.python_env, installed.daemon_script, installed.recorder_script};
    const std::string engine_program = installed.base + "/lumaro-whisper";
#elif defined(WHISPER_BIN_PATH)
    static const ScriptPaths paths{PYTHON_ENV_PATH, DAEMON_SCRIPT_PATH, RECORDER_SCRIPT_PATH};
    const std::string engine_program = WHISPER_BIN_PATH;
#else
    static const ScriptPaths paths{PYTHON_ENV_PATH, DAEMON_SCRIPT_PATH, RECORDER_SCRIPT_PATH};
    const std::string engine_program;  // a build without the engine beside it
#endif
    // Managed state, registered once and alive until the process ends.
    // They are never destroyed: exit does not tear them down.
    auto* recording_state = new RecordingState(paths);
    // Made at the page's first device listing.
    recording_state->enable_standby();
    auto* daemon_state = new DaemonState(paths, get_whisper_dir());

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
    auto* transcriber = new DaemonTranscriber(*daemon_state, app->channel);
    auto* models = new ModelManager(app_model_manager_options(get_whisper_dir()), app->channel);
    auto* folders = new RememberedFolders(remembered_folders_file(app->context.identity.identifier));
    auto* services = new AppServices{*recording_state,
                                     *transcriber,
                                     paths,
                                     app->channel,
                                     &app->lanes[static_cast<size_t>(Lane::transcription)],
                                     &app->dialogs,
                                     folders,
                                     &app->opened,
                                     models,
                                     new SpeechState};
    TypingEnvironment typing = typing_environment_from_process();
    typing.own_window_focused = [app] { return app->window_active.load(); };
    typing.portal_token_file = dictation_portal_token_file(app->context.identity.identifier);
    auto* typist = choose_typist(typing, app->clipboard, app->notifications).release();
    services->dictation_settings =
        new DictationSettingsStore(dictation_settings_file(app->context.identity.identifier));
    // Dictation has an engine process of its own, started at its first use:
    // a dictation never waits behind a file being transcribed, which goes on
    // meanwhile. Its events are its own, never a file's progress on the page.
    auto* dictation_daemon = new DaemonState(paths, get_whisper_dir());
    auto* dictation_transcriber = new DaemonTranscriber(*dictation_daemon, *new DiscardedEvents);
    services->dictation_transcriber = dictation_transcriber;
    services->spelling_file = spelling_settings_file(app->context.identity.identifier);
    if (const auto kept = load_spelling_settings(services->spelling_file))
        (void)apply_spelling_settings(*services, *kept);
    services->dictation = new Dictation(
        *services, *typist,
        {.transcriber = dictation_transcriber, .observer = &app->indicator, .clipboard = &app->clipboard});
    app->dictation_bus = new DictationBus(*services->dictation, *services->dictation_settings);
    services->dictation_shortcut = new DictationShortcut(
        typing_environment_from_process(),
        {.listening = [dictation = services->dictation] { return dictation->state() == DictationState::listening; },
         .act = [bus = app->dictation_bus](ShortcutAction action) { bus->perform(action); }});
    if (!engine_program.empty())
        services->api_server = new ApiServer(engine_program, get_whisper_dir(), api_server_port());
    services->media = &app->media;
    // Made once and kept until the process ends, like the other states.
    if (auto server = MediaServer::start(app->media)) {
        services->media_origin = (*server)->origin();
        server->release();
    } else {
        std::fprintf(stderr, "lumaro-voice: the player cannot play audio: %s\n", server.error().message.c_str());
    }
    app->window_options.media = &app->media;
    app->services = services;
    app->daemon = daemon_state;
    app->dictation_daemon = dictation_daemon;
    app->recording = recording_state;
    app->channel.serve(*services);

    // One window per user: a second launch hands its files to the first and
    // ends. Under WebDriver every run is its own window, so sessions never
    // meet. Without a session bus GLib quietly runs each launch on its own.
    bool unique = !command_line.automation;
#ifdef LUMARO_E2E_BUILD
    // The dictation tests drive the window and reach it on their private bus.
    unique = unique || std::getenv("LUMARO_E2E_UNIQUE") != nullptr;
#endif
    const auto flags =
        static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN | (unique ? 0 : G_APPLICATION_NON_UNIQUE));
    GtkApplication* application = gtk_application_new(std::string(app->context.identity.identifier).c_str(), flags);
    g_signal_connect(application, "startup", G_CALLBACK(startup_cb), app);
    g_signal_connect(application, "activate", G_CALLBACK(activate_cb), app);
    g_signal_connect(application, "open", G_CALLBACK(open_cb), app);
    // Only the files reach GLib's own parsing; they are absolute, so none reads as an option.
    std::vector<char*> run_args{argv[0]};
    for (const std::string& file : command_line.files) run_args.push_back(const_cast<char*>(file.c_str()));
    run_args.push_back(nullptr);
    const int status =
        g_application_run(G_APPLICATION(application), static_cast<int>(run_args.size() - 1), run_args.data());
    // Only a launch that handed its files to the running window gets here
    // without a window of its own; the window's own exit goes through exit_now.
    if (app->window) exit_now(app);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}
