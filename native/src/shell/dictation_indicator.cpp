#include "dictation_indicator.h"

#include <gdk/gdkwayland.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "main_loop.h"

namespace lumaro {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kOverlayTitle = "Lumaro Rorev: listening";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

constexpr int kIconSize = 22;
// The microphone's capsule, whose rows fill from the bottom with the level.
constexpr int kCapsuleLeft = 7, kCapsuleRight = 14, kCapsuleTop = 2, kCapsuleBottom = 14;
constexpr int kCapsuleRows = kCapsuleBottom - kCapsuleTop + 1;

// -60 dBFS and below shows an empty microphone, 0 dBFS a full one.
int filled_rows(double rms_db) {
    const double fraction = std::clamp((rms_db + 60.0) / 60.0, 0.0, 1.0);
    return static_cast<int>(std::lround(fraction * kCapsuleRows));
}

std::string level_text(double rms_db) {
    char text[64];
    std::snprintf(text, sizeof text, "Input level %.0f dB", std::max(rms_db, -120.0));
    return text;
}

// What the status icon's tooltip and the notifications say of a dictation's text.
std::string shortened(const std::string& text) {
    constexpr size_t kLongest = 160;
    if (text.size() <= kLongest) return text;
    size_t cut = kLongest;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // never inside a character
    return text.substr(0, cut) + "…";
}

}  // namespace

std::vector<uint8_t> DictationIndicator::level_icon(double rms_db) {
    std::vector<uint8_t> argb(static_cast<size_t>(kIconSize * kIconSize * 4), 0);
    const auto put = [&](int x, int y, uint32_t colour) {
        uint8_t* pixel = &argb[static_cast<size_t>((y * kIconSize + x) * 4)];
        pixel[0] = static_cast<uint8_t>(colour >> 24);
        pixel[1] = static_cast<uint8_t>(colour >> 16);
        pixel[2] = static_cast<uint8_t>(colour >> 8);
        pixel[3] = static_cast<uint8_t>(colour);
    };
    constexpr uint32_t kOutline = 0xFF303030, kEmpty = 0xFFF5F5F5, kLevel = 0xFFE53935;
    const int first_filled = kCapsuleBottom + 1 - filled_rows(rms_db);
    for (int y = kCapsuleTop; y <= kCapsuleBottom; ++y)
        for (int x = kCapsuleLeft; x <= kCapsuleRight; ++x) {
            const bool edge = x == kCapsuleLeft || x == kCapsuleRight || y == kCapsuleTop || y == kCapsuleBottom;
            const bool corner = (x == kCapsuleLeft || x == kCapsuleRight) && (y == kCapsuleTop || y == kCapsuleBottom);
            if (corner) continue;
            put(x, y, edge ? kOutline : (y >= first_filled ? kLevel : kEmpty));
        }
    // The stand: a cup under the capsule and a foot.
    for (int y = 11; y <= 16; ++y) {
        put(kCapsuleLeft - 2, y, kOutline);
        put(kCapsuleRight + 2, y, kOutline);
    }
    for (int x = kCapsuleLeft - 2; x <= kCapsuleRight + 2; ++x) put(x, 17, kOutline);
    for (int y = 18; y <= 19; ++y) put((kCapsuleLeft + kCapsuleRight) / 2, y, kOutline);
    for (int x = kCapsuleLeft; x <= kCapsuleRight; ++x) put(x, 20, kOutline);
    return argb;
}

void DictationIndicator::set_connection(GDBusConnection* bus) {
    bus_ = ref_gobject(bus);
    if (!bus_) return;
    GErrorOut error;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, error.out());
    if (node == nullptr) return;
    static const GDBusInterfaceVTable vtable = {
        &DictationIndicator::item_method_cb, &DictationIndicator::item_property_cb, nullptr, {}};
    item_object_ = g_dbus_connection_register_object(bus_.get(), kItemPath, node->interfaces[0], &vtable, this, nullptr,
                                                     error.out());
    if (item_object_ == 0) std::fprintf(stderr, "lumaro-voice: no status icon for dictation: %s\n", error.message());
    g_dbus_node_info_unref(node);
}

void DictationIndicator::listening() {
    notices_.notify("Dictation started", "Listening: the words go to the window you are typing in.");
    on_main_loop([this] { show(); });
}

void DictationIndicator::level(double rms_db) {
    on_main_loop([this, rms_db] { show_level(rms_db); });
}

void DictationIndicator::finished(const DictationResult& result, std::string_view backend) {
    on_main_loop([this] { hide(); });
    // The clipboard's own notice says where its text is.
    if (backend == "clipboard" && !result.text.empty()) return;
    if (result.text.empty())
        notices_.notify("Dictation stopped", "Nothing was heard, so nothing was typed.");
    else
        notices_.notify("Dictation typed", shortened(result.text));
}

void DictationIndicator::failed(const std::string& reason) {
    on_main_loop([this] { hide(); });
    notices_.notify("Dictation failed", reason);
}

void DictationIndicator::cancelled() {
    on_main_loop([this] { hide(); });
    notices_.notify("Dictation cancelled", "Nothing was typed.");
}

void DictationIndicator::show() {
    shown_ = true;
    const uint64_t showing = ++showing_;
    // A level may have come before: the recorder reports from its first block.
    drawn_rows_ = filled_rows(level_db_);
    if (!bus_ || item_object_ == 0) {
        show_overlay();
        return;
    }
    // The icon only where a tray will show it; a watcher without a host shows nothing.
    struct Asked {
        DictationIndicator* self;
        uint64_t showing;
    };
    g_dbus_connection_call(
        bus_.get(), kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            bool tray = false;
            if (reply != nullptr) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                tray = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(reply);
            }
            DictationIndicator* self = asked->self;
            if (!self->shown_ || self->showing_ != asked->showing) return;
            if (tray)
                self->show_item();
            else
                self->show_overlay();
        },
        new Asked{this, showing});
}

void DictationIndicator::show_item() {
    // A new name each time: a watcher may still hold the last one's.
    item_bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++names_taken_);
    item_name_ = g_bus_own_name_on_connection(
        bus_.get(), item_bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<DictationIndicator*>(self)->item_name_acquired();
        },
        nullptr, this, nullptr);
}

void DictationIndicator::item_name_acquired() {
    if (!shown_) return;
    g_dbus_connection_call(bus_.get(), kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", item_bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
}

void DictationIndicator::show_overlay() {
    if (overlay_ != nullptr) return;
    // On Wayland a popup without a parent becomes a window of its own, which the
    // compositor focuses, and the typed keys would go to it: there the
    // notifications alone tell the state.
    if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) return;
    // A popup is never managed, so never focused: the keys keep going where the user types.
    overlay_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_title(GTK_WINDOW(overlay_), kOverlayTitle);
    gtk_window_set_accept_focus(GTK_WINDOW(overlay_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(overlay_), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(overlay_), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_keep_above(GTK_WINDOW(overlay_), TRUE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 8);
    gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_icon_name("audio-input-microphone", GTK_ICON_SIZE_MENU));
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("Listening"));
    overlay_level_ = gtk_level_bar_new_for_interval(0, kCapsuleRows);
    gtk_widget_set_size_request(overlay_level_, 120, 8);
    gtk_widget_set_valign(overlay_level_, GTK_ALIGN_CENTER);
    gtk_level_bar_set_value(GTK_LEVEL_BAR(overlay_level_), filled_rows(level_db_));
    gtk_container_add(GTK_CONTAINER(box), overlay_level_);
    gtk_container_add(GTK_CONTAINER(overlay_), box);
    gtk_widget_show_all(overlay_);
    // Top middle of the screen, clear of the panel most desktops put at the top.
    GdkRectangle area{};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (monitor == nullptr) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(overlay_), &width, &height);
    gtk_window_move(GTK_WINDOW(overlay_), area.x + (area.width - width) / 2, area.y + 32);
}

void DictationIndicator::show_level(double rms_db) {
    level_db_ = rms_db;
    if (!shown_) return;
    const int rows = filled_rows(rms_db);
    if (rows == drawn_rows_) return;
    drawn_rows_ = rows;
    if (overlay_level_ != nullptr) gtk_level_bar_set_value(GTK_LEVEL_BAR(overlay_level_), rows);
    if (item_name_ != 0) {
        g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, "NewIcon", nullptr, nullptr);
        g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
    }
}

void DictationIndicator::hide() {
    shown_ = false;
    level_db_ = -120;
    // The watcher drops the item once its name is gone.
    if (item_name_ != 0) g_bus_unown_name(item_name_);
    item_name_ = 0;
    if (overlay_ != nullptr) gtk_widget_destroy(overlay_);
    overlay_ = nullptr;
    overlay_level_ = nullptr;
}

GVariant* DictationIndicator::item_property(const char* name) {
    const std::string_view asked(name);
    if (asked == "Category") return g_variant_new_string("ApplicationStatus");
    if (asked == "Id") return g_variant_new_string(app_id_.c_str());
    if (asked == "Title") return g_variant_new_string("Lumaro Rorev dictation");
    if (asked == "Status") return g_variant_new_string(shown_ ? "Active" : "Passive");
    if (asked == "WindowId") return g_variant_new_int32(0);
    // No themed icon: hosts would prefer it to the pixmap that shows the level.
    if (asked == "IconName") return g_variant_new_string("");
    if (asked == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    const std::vector<uint8_t> icon = level_icon(level_db_);
    const auto pixmaps = [&] {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        g_variant_builder_add(&list, "(ii@ay)", kIconSize, kIconSize,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.data(), icon.size(), 1));
        return g_variant_builder_end(&list);
    };
    if (asked == "IconPixmap") return pixmaps();
    if (asked == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), "Dictation: listening (click to stop)",
                             level_text(level_db_).c_str());
    return nullptr;
}

GVariant* DictationIndicator::item_property_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                               const gchar* name, GError** error, gpointer self) {
    GVariant* value = static_cast<DictationIndicator*>(self)->item_property(name);
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return value;
}

void DictationIndicator::item_method_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                        GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* indicator = static_cast<DictationIndicator*>(self);
    const std::string_view called(method);
    if ((called == "Activate" || called == "SecondaryActivate") && indicator->shown_ && indicator->stop_)
        indicator->stop_();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace lumaro
