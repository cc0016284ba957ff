#include "dictation/virtual_keyboard_typist.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <wayland-client.h>

#include "dictation/typable_text.h"
#include "lumaro/base/unique_fd.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace lumaro {

struct VirtualKeyboardTypist::Connection {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;

    ~Connection() {
        if (keyboard != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager != nullptr) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat != nullptr) wl_seat_destroy(seat);
        if (registry != nullptr) wl_registry_destroy(registry);
        if (display != nullptr) {
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
    }
};

namespace {

void global_added(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t /*version*/) {
    auto* connection = static_cast<VirtualKeyboardTypist::Connection*>(data);
    // The first seat: a desktop with several has its focus on each, and the first is the default one.
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && connection->seat == nullptr) {
        connection->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 &&
               connection->manager == nullptr) {
        connection->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

void global_removed(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {.global = global_added, .global_remove = global_removed};

constexpr uint32_t kKeymapFormatXkbV1 = 1;  // wl_keyboard.keymap_format.xkb_v1
constexpr uint32_t kReleased = 0;
constexpr uint32_t kPressed = 1;

uint32_t milliseconds_now() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The keymap in an anonymous file, as the protocol passes it.
base::Result<base::UniqueFd> keymap_file(const std::string& keymap) {
    base::UniqueFd file(memfd_create("lumaro-keymap", MFD_CLOEXEC));
    if (!file.valid()) return base::Error{"Cannot type: no memory file for the keymap.", errno};
    // The compositor maps size bytes and reads a C string: the terminating zero goes too.
    const char* data = keymap.c_str();
    size_t left = keymap.size() + 1;
    while (left > 0) {
        const ssize_t written = ::write(file.get(), data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return base::Error{"Cannot type: the keymap cannot be written.", errno};
        data += written;
        left -= static_cast<size_t>(written);
    }
    return file;
}

}  // namespace

std::string unicode_keysym_name(char32_t code_point) {
    char name[16];
    std::snprintf(name, sizeof name, "U%04X", static_cast<unsigned>(code_point));
    return name;
}

std::string virtual_keymap(const std::vector<std::string>& keysyms) {
    // Self-contained, without includes: the compositor and every client
    // compile it, and none needs the system's XKB files for it.
    std::string keycodes = "xkb_keycodes \"lumaro\" {\n minimum = 8;\n maximum = " +
                           std::to_string(std::max<size_t>(keysyms.size() + 8, 9)) + ";\n";
    std::string symbols = "xkb_symbols \"lumaro\" {\n";
    for (size_t i = 0; i < keysyms.size(); ++i) {
        const std::string key = "<K" + std::to_string(i + 1) + ">";
        keycodes += " " + key + " = " + std::to_string(i + 9) + ";\n";
        symbols += " key " + key + " { type = \"ONE_LEVEL\", symbols[Group1] = [ " + keysyms[i] + " ] };\n";
    }
    return "xkb_keymap {\n" + keycodes +
           "};\n"
           "xkb_types \"lumaro\" {\n type \"ONE_LEVEL\" {\n  modifiers = none;\n  level_name[Level1] = \"Any\";\n "
           "};\n};\n"
           "xkb_compatibility \"lumaro\" {\n};\n" +
           symbols + "};\n};\n";
}

VirtualKeyboardTypist::VirtualKeyboardTypist(std::unique_ptr<Connection> connection, VirtualKeyboardOptions options)
    : connection_(std::move(connection)), options_(std::move(options)) {}

VirtualKeyboardTypist::~VirtualKeyboardTypist() = default;

base::Result<std::unique_ptr<VirtualKeyboardTypist>> VirtualKeyboardTypist::open(VirtualKeyboardOptions options) {
    auto connection = std::make_unique<Connection>();
    connection->display = wl_display_connect(options.display.empty() ? nullptr : options.display.c_str());
    if (connection->display == nullptr) return base::Error{"Cannot type: the Wayland display cannot be reached."};
    connection->registry = wl_display_get_registry(connection->display);
    wl_registry_add_listener(connection->registry, &kRegistryListener, connection.get());
    if (wl_display_roundtrip(connection->display) < 0)
        return base::Error{"Cannot type: the Wayland compositor did not answer."};
    if (connection->manager == nullptr)
        return base::Error{"Cannot type: the Wayland compositor offers no virtual keyboard."};
    if (connection->seat == nullptr) return base::Error{"Cannot type: the Wayland compositor has no seat."};
    connection->keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection->manager, connection->seat);
    // A compositor that refuses the keyboard says so with a protocol error here.
    if (wl_display_roundtrip(connection->display) < 0)
        return base::Error{"Cannot type: the Wayland compositor refused a virtual keyboard."};
    return std::unique_ptr<VirtualKeyboardTypist>(new VirtualKeyboardTypist(std::move(connection), std::move(options)));
}

base::Result<void> VirtualKeyboardTypist::typable() {
    if (wl_display_get_error(connection_->display) != 0)
        return base::Error{"Cannot type: the connection to the Wayland compositor was lost."};
    if (options_.own_window_focused && options_.own_window_focused()) return base::Error{kOwnWindowRefusal};
    return {};
}

base::Result<void> VirtualKeyboardTypist::begin() { return typable(); }

base::Result<void> VirtualKeyboardTypist::send_batch(const std::vector<std::string>& keysyms,
                                                     const std::vector<uint32_t>& keys) {
    if (remapped_) std::this_thread::sleep_for(options_.settle);
    const std::string keymap = virtual_keymap(keysyms);
    auto file = keymap_file(keymap);
    if (!file) return file.error();
    zwp_virtual_keyboard_v1* keyboard = connection_->keyboard;
    zwp_virtual_keyboard_v1_keymap(keyboard, kKeymapFormatXkbV1, file->get(), static_cast<uint32_t>(keymap.size() + 1));
    // No modifier of ours is down, whatever the user's keyboard holds.
    zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
    // Where ours is the seat's only keyboard, windows take up a keyboard only
    // as it appears, and the first key sent along with the keymap was seen
    // lost: the compositor takes the keymap in first.
    if (wl_display_roundtrip(connection_->display) < 0)
        return base::Error{"Cannot type: the connection to the Wayland compositor was lost."};
    remapped_ = true;
    return tap(keys);
}

base::Result<void> VirtualKeyboardTypist::tap(const std::vector<uint32_t>& keys) {
    zwp_virtual_keyboard_v1* keyboard = connection_->keyboard;
    for (uint32_t key : keys) {
        zwp_virtual_keyboard_v1_key(keyboard, milliseconds_now(), key, kPressed);
        zwp_virtual_keyboard_v1_key(keyboard, milliseconds_now(), key, kReleased);
        if (wl_display_flush(connection_->display) < 0 && errno != EAGAIN)
            return base::Error{"Cannot type: the connection to the Wayland compositor was lost.", errno};
        std::this_thread::sleep_for(options_.key_gap);
    }
    // Back only when the compositor has taken every key.
    if (wl_display_roundtrip(connection_->display) < 0)
        return base::Error{"Cannot type: the connection to the Wayland compositor was lost."};
    return {};
}

base::Result<void> VirtualKeyboardTypist::type(std::string_view text) {
    const std::vector<char32_t> chars = typable_code_points(text);
    size_t next = 0;
    while (next < chars.size()) {
        if (auto ok = typable(); !ok) return ok;
        std::vector<char32_t> distinct;
        std::vector<uint32_t> keys;
        size_t end = next;
        for (; end < chars.size(); ++end) {
            auto found = std::find(distinct.begin(), distinct.end(), chars[end]);
            if (found == distinct.end()) {
                if (distinct.size() == kVirtualKeysPerMap) break;
                distinct.push_back(chars[end]);
                found = distinct.end() - 1;
            }
            keys.push_back(static_cast<uint32_t>(found - distinct.begin()) + 2);
        }
        std::vector<std::string> keysyms{"Return"};
        keysyms.reserve(distinct.size() + 1);
        for (char32_t c : distinct) keysyms.push_back(unicode_keysym_name(c));
        if (auto sent = send_batch(keysyms, keys); !sent) return sent;
        next = end;
    }
    return {};
}

base::Result<void> VirtualKeyboardTypist::end(bool press_enter) {
    base::Result<void> outcome;
    if (press_enter) {
        outcome = typable();
        // Every keymap of ours has Return on its first key. A GTK window was
        // seen to miss a shortcut key (Enter among them) when it is the first
        // key of a new keymap, so a key that types nothing goes first then.
        if (outcome) outcome = remapped_ ? tap({1}) : send_batch({"Return", "VoidSymbol"}, {2, 1});
    }
    remapped_ = false;
    return outcome;
}

}  // namespace lumaro
