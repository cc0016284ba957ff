#include "dictation/desktop_portal.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace lumaro {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

struct GErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) g_error_free(error);
    }
};

std::string error_text(GError* error) {
    std::unique_ptr<GError, GErrorFree> owned(error);
    if (owned == nullptr) return "no reason given";
    // The remote error's D-Bus name adds nothing a person can act on.
    GError* copy = g_error_copy(owned.get());
    g_dbus_error_strip_remote_error(copy);
    std::string text = copy->message;
    g_error_free(copy);
    return text;
}

struct Answer {
    std::optional<uint32_t> response;
    VariantPtr results;
};

void response_cb(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                 gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    uint32_t response = 0;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    answer->response = response;
    answer->results.reset(results);
}

gboolean timed_out_cb(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

DesktopPortal::DesktopPortal(GDBusConnection* connection, GMainContext* context)
    : connection_(connection), context_(context) {}

DesktopPortal::~DesktopPortal() {
    g_object_unref(connection_);
    g_main_context_unref(context_);
}

base::Result<std::unique_ptr<DesktopPortal>> DesktopPortal::connect(const std::string& bus_address) {
    GError* error = nullptr;
    GDBusConnection* connection =
        bus_address.empty() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                            : g_dbus_connection_new_for_address_sync(
                                  bus_address.c_str(),
                                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                  nullptr, nullptr, &error);
    if (connection == nullptr) return base::Error{"The session bus cannot be reached: " + error_text(error)};
    return std::unique_ptr<DesktopPortal>(new DesktopPortal(connection, g_main_context_new()));
}

std::string DesktopPortal::new_token() {
    // Portals on one process's shared bus connection meet under one bus name: the address keeps them apart.
    char token[64];
    std::snprintf(token, sizeof token, "lumaro_%jx_%u", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(this)),
                  ++next_token_);
    return token;
}

base::Result<VariantPtr> DesktopPortal::call(const char* interface, const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, kPortalName, kPortalPath, interface, method, arguments,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr)
        return base::Error{std::string("The desktop portal refused ") + method + ": " + error_text(error)};
    return VariantPtr(reply);
}

base::Result<VariantPtr> DesktopPortal::request(const char* interface, const char* method, GVariant* arguments,
                                                const std::string& token, std::chrono::milliseconds patience) {
    // The portal names the Request object after our bus name and the token,
    // so the answer is listened for before the call: it may come first.
    std::string sender = g_dbus_connection_get_unique_name(connection_) + 1;
    for (char& c : sender)
        if (c == '.') c = '_';
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;

    g_main_context_push_thread_default(context_);
    Answer answer;
    const unsigned subscription = g_dbus_connection_signal_subscribe(
        connection_, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, response_cb, &answer, nullptr);
    base::Result<VariantPtr> called = call(interface, method, arguments);
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(patience.count()));
    g_source_set_callback(timer, timed_out_cb, &timed_out, nullptr);
    g_source_attach(timer, context_);
    while (called && !answer.response && !timed_out) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
    g_main_context_pop_thread_default(context_);

    if (!called) return called.error();
    if (!answer.response) return base::Error{std::string("The desktop portal did not answer ") + method + "."};
    if (*answer.response == 1)
        return base::Error{std::string("The desktop's dialog for ") + method + " was cancelled."};
    if (*answer.response != 0) return base::Error{std::string("The desktop portal ended ") + method + " unfinished."};
    return std::move(answer.results);
}

base::Result<uint32_t> DesktopPortal::property(const char* interface, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr)
        return base::Error{"The desktop portal has no " + std::string(interface) + ": " + error_text(error)};
    VariantPtr owned(reply);
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    VariantPtr value(boxed);
    if (!g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32))
        return base::Error{"The desktop portal's " + std::string(name) + " is not a number."};
    return g_variant_get_uint32(boxed);
}

void DesktopPortal::close_session(const std::string& session_handle) {
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, kPortalName, session_handle.c_str(), "org.freedesktop.portal.Session",
                                    "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace lumaro
