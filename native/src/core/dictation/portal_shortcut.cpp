/*
 * Binds one global shortcut through the desktop portal and turns its signals into dictation
 * actions. bind() probes the portal, creates a session, binds the shortcut in it and only then
 * starts a thread, which runs a GLib main loop on a context of its own. Press and release signals
 * arrive on that thread, pass through the press logic for the chosen mode, and reach the handler
 * as actions. The destructor stops the loop and joins the thread before it closes the session and
 * frees what the thread was using.
 */
#include "dictation/portal_shortcut.h"

#include <cctype>

namespace lumaro {
namespace {

constexpr const char* kShortcutId = "dictate";

// The user data of one subscription. Both signals share a callback, and `pressed` tells it which
// of them arrived.
struct Listening {
    PortalShortcut* shortcut;
    bool pressed;
};

}  // namespace

// The modifiers come out in this fixed order and the key is added unchanged: Shift and Super with
// "space" give "SHIFT+LOGO+space".
std::string portal_trigger(const ShortcutKeys& keys) {
    std::string trigger;
    if ((keys.modifiers & kControlMask) != 0) trigger += "CTRL+";
    if ((keys.modifiers & kAltMask) != 0) trigger += "ALT+";
    if ((keys.modifiers & kShiftMask) != 0) trigger += "SHIFT+";
    if ((keys.modifiers & kSuperMask) != 0) trigger += "LOGO+";
    return trigger + keys.key;
}

PortalShortcut::PortalShortcut(std::unique_ptr<DesktopPortal> portal, std::string session, ShortcutMode mode,
                               ShortcutHandlers handlers)
    : portal_(std::move(portal)),
      session_(std::move(session)),
      presses_(mode),
      handlers_(std::move(handlers)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {}

// Waits for a running handler to return, so the object must not be destroyed from inside `act`,
// which runs on the thread being joined.
PortalShortcut::~PortalShortcut() {
    // Through the loop's own context: a quit before the thread runs the loop would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    // The context holds its own reference once the source is attached, so this one can go.
    g_source_unref(quit);
    // From here on nothing else uses the session, the loop or the context, which is why they are
    // released only below.
    if (thread_.joinable()) thread_.join();
    portal_->close_session(session_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

base::Result<std::unique_ptr<PortalShortcut>> PortalShortcut::bind(const std::string& bus_address,
                                                                   const ShortcutKeys& keys, ShortcutMode mode,
                                                                   ShortcutHandlers handlers) {
    // Without the portal, what a person can do is the same whatever the reason.
    const base::Error unavailable{
        "A global shortcut needs X11 or the desktop portal's GlobalShortcuts, which this desktop does not offer: "
        "bind `lumaro-voice --dictate toggle` in the desktop's settings."};
    auto portal = DesktopPortal::connect(bus_address);
    if (!portal) return unavailable;
    // Only a probe: a portal without this interface has no such property, and the number itself is
    // not looked at.
    if (auto version = (*portal)->property(kPortalGlobalShortcuts, "version"); !version) return unavailable;

    const std::string session_token = (*portal)->new_token();
    const std::string create_token = (*portal)->new_token();
    GVariantBuilder create;
    g_variant_builder_init(&create, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&create, "{sv}", "handle_token", g_variant_new_string(create_token.c_str()));
    g_variant_builder_add(&create, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    auto created = (*portal)->request(kPortalGlobalShortcuts, "CreateSession", g_variant_new("(a{sv})", &create),
                                      create_token, std::chrono::seconds(10));
    if (!created) return created.error();
    const char* session = nullptr;
    if (!g_variant_lookup(created->get(), "session_handle", "&s", &session) || session == nullptr)
        return base::Error{"The desktop portal made no session for the shortcut."};
    // Copied because `session` points into the reply.
    std::string session_handle = session;

    const std::string bind_token = (*portal)->new_token();
    GVariantBuilder shortcut;
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string("Start or stop dictation"));
    g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(keys).c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    // BindShortcuts takes an array of shortcuts; this one has a single entry, whose id the signals
    // carry back.
    g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &shortcut);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(bind_token.c_str()));
    // The desktop may ask the user to confirm the keys here.
    auto bound = (*portal)->request(
        kPortalGlobalShortcuts, "BindShortcuts",
        g_variant_new("(oa(sa{sv})sa{sv})", session_handle.c_str(), &shortcuts, "", &options), bind_token);
    // No object owns the session yet, so no destructor would close it on this path.
    if (!bound) {
        (*portal)->close_session(session_handle);
        return base::Error{"The desktop did not take the dictation shortcut: " + bound.error().message};
    }
    std::unique_ptr<PortalShortcut> made(
        new PortalShortcut(std::move(portal).value(), std::move(session_handle), mode, std::move(handlers)));
    // Started once the object is complete. The raw pointer stays good when the unique_ptr is moved
    // to the caller, as the object itself does not move, and the destructor joins the thread
    // before the object goes.
    made->thread_ = std::thread([raw = made.get()] { raw->run(); });
    return made;
}

void PortalShortcut::run() {
    // GDBus delivers a signal to the context that was the thread's default when it was subscribed,
    // so this comes before both subscriptions; otherwise the loop below would not receive them.
    g_main_context_push_thread_default(context_);
    const auto signal_cb = [](GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant* parameters, gpointer data) {
        auto* listening = static_cast<Listening*>(data);
        PortalShortcut* self = listening->shortcut;
        // g_variant_get needs a value of exactly the type its format names, so a signal of another
        // shape is dropped first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const char* session = nullptr;
        const char* id = nullptr;
        // "&o" and "&s" borrow from `parameters`, which is enough within this callback; the null
        // pointers skip the timestamp and the options.
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        // The subscriptions name no session, so signals for other sessions or other ids are
        // dropped here.
        if (self->session_ != session || std::string_view(id) != kShortcutId) return;
        const auto now = std::chrono::steady_clock::now();
        // Only a press asks whether dictation is listening; a release is judged from the press
        // logic and the time alone.
        const ShortcutAction action = listening->pressed ? self->presses_.pressed(now, self->handlers_.listening())
                                                         : self->presses_.released(now);
        if (action != ShortcutAction::none) self->handlers_.act(action);
    };
    // These live on this stack frame while the callbacks hold pointers to them, so the function
    // must not return before both subscriptions are gone.
    Listening pressed{this, true};
    Listening released{this, false};
    GDBusConnection* connection = portal_->connection();
    const unsigned on_press = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.portal.Desktop", kPortalGlobalShortcuts, "Activated",
        "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, signal_cb, &pressed, nullptr);
    const unsigned on_release = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.portal.Desktop", kPortalGlobalShortcuts, "Deactivated",
        "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, signal_cb, &released, nullptr);
    // Blocks until the destructor's idle source quits the loop.
    g_main_loop_run(loop_);
    g_dbus_connection_signal_unsubscribe(connection, on_press);
    g_dbus_connection_signal_unsubscribe(connection, on_release);
    g_main_context_pop_thread_default(context_);
}

}  // namespace lumaro
