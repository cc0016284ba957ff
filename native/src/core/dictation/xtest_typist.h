// Typing through the X server's XTest extension, into the window that has the
// X keyboard focus.
//
// Any character is typed, whatever the keyboard layout: a batch of distinct
// characters is mapped onto keycodes that no key uses (the spare ones), each
// keycode carrying its keysym on both of its levels so that neither Shift nor
// the server's "lowercase first" rule for a lone keysym can change it (that
// rule is how "Ü" arrives as "ü"); then the keys are pressed and released, and
// the spare keycodes are cleared again at end().
//
// Clients read the keymap when they handle a key, not when it is sent, so the
// typist waits before it remaps a keycode that was just pressed (the settle
// time): a slow client must not read a key through the next batch's mapping.
//
// Modifier keys still held (those of the shortcut that started the dictation)
// are released before typing, or each character would arrive as a shortcut,
// and pressed again after it when the user still holds them, so the keyboard
// is as they left it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "dictation/typist.h"

namespace lumaro {

struct XTestOptions {
    std::string display;  // empty: $DISPLAY
    // Between one key's release and the next key's press.
    std::chrono::microseconds key_gap{2000};
    // After a batch's keys, before its keycodes are remapped or cleared.
    std::chrono::milliseconds settle{40};
    // A window of this process never gets a key (the app's own window).
    pid_t own_pid = 0;
};

class XTestTypist final : public Typist {
public:
    // Fails when the display cannot be opened, has no XTest, or has no spare keycode.
    static base::Result<std::unique_ptr<XTestTypist>> open(const XTestOptions& options);
    ~XTestTypist() override;
    XTestTypist(const XTestTypist&) = delete;
    XTestTypist& operator=(const XTestTypist&) = delete;

    std::string_view name() const override { return "x11-xtest"; }
    base::Result<void> begin() override;
    base::Result<void> type(std::string_view text) override;
    base::Result<void> end(bool press_enter) override;
    // Ctrl+V, with the keyboard's own Control and V when it has them.
    base::Result<void> press_paste() override;

    // The X window that had the focus at the last begin() and its owner's
    // process (in the upper half); 0 before it.
    uint64_t target() const override { return target_; }

private:
    struct Display;
    XTestTypist(std::unique_ptr<Display> display, XTestOptions options, std::vector<uint8_t> spare);

    // The focused window when keys may go to it, else why not.
    base::Result<uint64_t> typable_focus();
    void map_batch(const std::vector<uint32_t>& keysyms);
    void clear_spare();
    // Sends the release of every modifier key held down now (Shift, Ctrl, Alt, Super, ...).
    void release_modifiers();
    // Presses again the modifiers released since, those the user has not let go meanwhile.
    void restore_modifiers();
    // Per keycode, releases less presses in the raw key events since the last call.
    std::array<int, 256> raw_key_changes();
    void watch_keys(bool watch);
    void tap(uint8_t keycode);
    // A keycode that gives `keysym`: the keyboard's own, else a spare one mapped for it.
    uint8_t keycode_for(uint32_t keysym);

    std::unique_ptr<Display> display_;
    XTestOptions options_;
    std::vector<uint8_t> spare_;     // keycodes no key uses
    size_t mapped_ = 0;              // how many of them carry a keysym now
    std::vector<uint8_t> released_;  // modifiers the user held, released for typing
    uint64_t target_ = 0;
};

}  // namespace lumaro
