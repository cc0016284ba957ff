#include "desktop_notifications.h"

#include "main_loop.h"

namespace lumaro {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

}  // namespace

void DesktopNotifications::set_connection(GDBusConnection* bus) {
    bus_ = ref_gobject(bus);
    if (!bus_) return;
    // A service that reads markup would take a dictated "<" for a tag.
    g_dbus_connection_call(
        bus_.get(), kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply == nullptr) return;
            GVariantIter* capabilities = nullptr;
            g_variant_get(reply, "(as)", &capabilities);
            const char* capability = nullptr;
            while (g_variant_iter_next(capabilities, "&s", &capability))
                if (g_str_equal(capability, "body-markup")) static_cast<DesktopNotifications*>(self)->markup_ = true;
            g_variant_iter_free(capabilities);
            g_variant_unref(reply);
        },
        this);
}

void DesktopNotifications::notify(std::string title, std::string body) {
    on_main_loop([this, title = std::move(title), body = std::move(body)] { send(title, body); });
}

void DesktopNotifications::send(const std::string& title, const std::string& body) {
    if (!bus_) return;
    GCharPtr shown_body(markup_ ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str()));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
    g_variant_builder_add(&hints, "{sv}", "transient", g_variant_new_boolean(TRUE));
    g_dbus_connection_call(
        bus_.get(), kService, kPath, kService, "Notify",
        g_variant_new("(susss@asa{sv}i)", "Lumaro Rorev", shown_id_.load(), desktop_entry_.c_str(), title.c_str(),
                      shown_body.get(), g_variant_new_strv(nullptr, 0), &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
            // No notification service: nothing to take the place of.
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply == nullptr) return;
            uint32_t id = 0;
            g_variant_get(reply, "(u)", &id);
            static_cast<DesktopNotifications*>(self)->shown_id_ = id;
            g_variant_unref(reply);
        },
        this);
}

}  // namespace lumaro
