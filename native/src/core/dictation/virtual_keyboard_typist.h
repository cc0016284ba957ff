// Typing through the Wayland virtual-keyboard protocol of wlroots compositors
// (sway, Hyprland, river, ...), into the surface that has the seat's keyboard
// focus.
//
// The typist's keyboard carries a keymap of its own: each batch of distinct
// characters gets one key per character, every key of one level holding the
// character's keysym, so nothing (Shift, Caps Lock, the layout) can change a
// character on its way. The keymap goes to the compositor with the batch, in
// the same stream, so a Wayland client reads each key through the keymap it
// was sent with; X clients under Xwayland read the keymap later, hence the
// settle time before a remap, as for XTest.
//
// Wayland says nothing about which window has the focus, so the app's own
// window is recognised by the app itself (`own_window_focused`), and two
// dictations into one field cannot be told apart from two into two fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictation/typist.h"

namespace lumaro {

struct VirtualKeyboardOptions {
    std::string display;  // empty: $WAYLAND_DISPLAY
    // Between one key's release and the next key's press. The compositor drops
    // a window whose keys pile up past its buffer while it is busy: at 2 ms a
    // window stalled for 1 s was dropped, at 4 ms one stalled for 1 s was not.
    std::chrono::microseconds key_gap{4000};
    // After a batch's keys, before the next batch's keymap.
    std::chrono::milliseconds settle{40};
    // True while the app's own window has the keyboard focus; none given: never.
    std::function<bool()> own_window_focused;
};

// The XKB keymap (text, format xkb_v1) whose key n (evdev code n, XKB keycode
// n + 8) carries keysyms[n - 1], an XKB keysym name ("U00DC", "Return").
std::string virtual_keymap(const std::vector<std::string>& keysyms);
// The keysym name that types `code_point`: "U" and its hexadecimal number.
std::string unicode_keysym_name(char32_t code_point);

// How many distinct characters one keymap holds: X clients under Xwayland see
// keycodes up to 255 only.
inline constexpr size_t kVirtualKeysPerMap = 200;

class VirtualKeyboardTypist final : public Typist {
public:
    // Fails when there is no Wayland display, or its compositor offers no
    // virtual keyboard or no seat.
    static base::Result<std::unique_ptr<VirtualKeyboardTypist>> open(VirtualKeyboardOptions options);
    ~VirtualKeyboardTypist() override;
    VirtualKeyboardTypist(const VirtualKeyboardTypist&) = delete;
    VirtualKeyboardTypist& operator=(const VirtualKeyboardTypist&) = delete;

    std::string_view name() const override { return "wayland-virtual-keyboard"; }
    base::Result<void> begin() override;
    base::Result<void> type(std::string_view text) override;
    base::Result<void> end(bool press_enter) override;

    struct Connection;  // the Wayland objects, opaque outside the .cpp

private:
    VirtualKeyboardTypist(std::unique_ptr<Connection> connection, VirtualKeyboardOptions options);

    base::Result<void> typable();
    // Sends `keysyms` as the keymap, then taps the keys `keys` (1 for the first keysym) in order.
    base::Result<void> send_batch(const std::vector<std::string>& keysyms, const std::vector<uint32_t>& keys);

    // Presses and releases `keys`, then waits until the compositor has them.
    base::Result<void> tap(const std::vector<uint32_t>& keys);

    std::unique_ptr<Connection> connection_;
    VirtualKeyboardOptions options_;
    bool remapped_ = false;  // a batch's keys went out since the last settle
};

}  // namespace lumaro
