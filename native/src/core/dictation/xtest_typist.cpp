#include "dictation/xtest_typist.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "dictation/typable_text.h"

namespace lumaro {

struct XTestTypist::Display {
    ::Display* x = nullptr;
    ~Display() {
        if (x != nullptr) XCloseDisplay(x);
    }
};

namespace {

// Keycodes with no keysym on any level: nothing is lost by borrowing them.
std::vector<uint8_t> spare_keycodes(::Display* display) {
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    std::vector<uint8_t> spare;
    if (syms == nullptr) return spare;
    for (int code = min_code; code <= max_code; ++code) {
        const KeySym* row = syms + static_cast<ptrdiff_t>(code - min_code) * per_code;
        if (std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; }))
            spare.push_back(static_cast<uint8_t>(code));
    }
    XFree(syms);
    return spare;
}

// _NET_WM_PID of `window` or its nearest ancestor that has one; 0 when none does.
pid_t window_pid(::Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) return 0;
    while (window != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
            const pid_t pid = (format == 32 && count == 1) ? static_cast<pid_t>(*reinterpret_cast<long*>(data)) : 0;
            XFree(data);
            if (pid != 0) return pid;
        }
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int n_children = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &n_children) == 0) return 0;
        if (children != nullptr) XFree(children);
        if (parent == root) return 0;
        window = parent;
    }
    return 0;
}

}  // namespace

XTestTypist::XTestTypist(std::unique_ptr<Display> display, XTestOptions options, std::vector<uint8_t> spare)
    : display_(std::move(display)), options_(std::move(options)), spare_(std::move(spare)) {}

XTestTypist::~XTestTypist() {
    if (mapped_ > 0) {
        std::this_thread::sleep_for(options_.settle);
        clear_spare();
    }
}

base::Result<std::unique_ptr<XTestTypist>> XTestTypist::open(const XTestOptions& options) {
    auto display = std::make_unique<Display>();
    display->x = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
    if (display->x == nullptr) return base::Error{"Cannot type: the X display cannot be opened."};
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display->x, &event_base, &error_base, &major, &minor))
        return base::Error{"Cannot type: the X server has no XTest extension."};
    std::vector<uint8_t> spare = spare_keycodes(display->x);
    if (spare.empty()) return base::Error{"Cannot type: every key of the keyboard map is in use."};
    return std::unique_ptr<XTestTypist>(new XTestTypist(std::move(display), options, std::move(spare)));
}

base::Result<uint64_t> XTestTypist::typable_focus() {
    ::Display* x = display_->x;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    if (focus == PointerRoot || focus == DefaultRootWindow(x)) {
        // Keys go to the window under the pointer; over the bare desktop, nowhere.
        Window root = None;
        int root_x = 0;
        int root_y = 0;
        int win_x = 0;
        int win_y = 0;
        unsigned int mask = 0;
        XQueryPointer(x, DefaultRootWindow(x), &root, &focus, &root_x, &root_y, &win_x, &win_y, &mask);
    }
    if (focus == None) return base::Error{"No window has the keyboard focus."};
    if (options_.own_pid != 0 && window_pid(x, focus) == options_.own_pid) return base::Error{kOwnWindowRefusal};
    return static_cast<uint64_t>(focus);
}

base::Result<void> XTestTypist::begin() {
    auto focus = typable_focus();
    if (!focus) return focus.error();
    target_ = *focus;
    return {};
}

void XTestTypist::map_batch(const std::vector<uint32_t>& keysyms) {
    ::Display* x = display_->x;
    for (size_t i = 0; i < keysyms.size(); ++i) {
        KeySym both[2] = {keysyms[i], keysyms[i]};
        XChangeKeyboardMapping(x, spare_[i], 2, both, 1);
    }
    mapped_ = std::max(mapped_, keysyms.size());
    XSync(x, False);
}

void XTestTypist::clear_spare() {
    ::Display* x = display_->x;
    for (size_t i = 0; i < mapped_; ++i) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(x, spare_[i], 2, none, 1);
    }
    mapped_ = 0;
    XSync(x, False);
}

void XTestTypist::release_modifiers() {
    ::Display* x = display_->x;
    char down[32] = {};
    XQueryKeymap(x, down);
    XModifierKeymap* modifiers = XGetModifierMapping(x);
    if (modifiers == nullptr) return;
    bool released = false;
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
        const KeyCode key = modifiers->modifiermap[i];
        // Caps Lock and Num Lock (Lock, Mod2) change no key of ours: our keycodes carry one keysym.
        const int modifier = i / modifiers->max_keypermod;
        if (key == 0 || modifier == LockMapIndex || modifier == Mod2MapIndex) continue;
        if ((down[key / 8] & (1 << (key % 8))) == 0) continue;
        XTestFakeKeyEvent(x, key, False, CurrentTime);
        released = true;
    }
    XFreeModifiermap(modifiers);
    if (released) XSync(x, False);
}

void XTestTypist::tap(uint8_t keycode) {
    ::Display* x = display_->x;
    XTestFakeKeyEvent(x, keycode, True, CurrentTime);
    XTestFakeKeyEvent(x, keycode, False, CurrentTime);
    XSync(x, False);
    std::this_thread::sleep_for(options_.key_gap);
}

base::Result<void> XTestTypist::type(std::string_view text) {
    const std::vector<char32_t> chars = typable_code_points(text);
    size_t next = 0;
    while (next < chars.size()) {
        // The focus may have moved since the last piece: to the app's window,
        // or nowhere when the target closed.
        if (auto focus = typable_focus(); !focus) return focus.error();
        // A batch: the longest run whose distinct characters fit the spare keycodes.
        std::vector<uint32_t> keysyms;
        std::vector<uint8_t> keys;
        size_t end = next;
        for (; end < chars.size(); ++end) {
            const uint32_t keysym = keysym_for(chars[end]);
            auto found = std::find(keysyms.begin(), keysyms.end(), keysym);
            if (found == keysyms.end()) {
                if (keysyms.size() == spare_.size()) break;
                keysyms.push_back(keysym);
                found = keysyms.end() - 1;
            }
            keys.push_back(spare_[static_cast<size_t>(found - keysyms.begin())]);
        }
        if (mapped_ > 0) std::this_thread::sleep_for(options_.settle);
        map_batch(keysyms);
        // A shortcut's modifiers may still be held: with them our keys would be shortcuts too.
        release_modifiers();
        for (uint8_t key : keys) tap(key);
        next = end;
    }
    return {};
}

base::Result<void> XTestTypist::end(bool press_enter) {
    base::Result<void> outcome;
    if (press_enter) {
        if (auto focus = typable_focus(); !focus) {
            outcome = focus.error();
        } else {
            release_modifiers();
            const KeyCode enter = XKeysymToKeycode(display_->x, XK_Return);
            if (enter != 0) {
                tap(enter);
            } else {
                if (mapped_ > 0) std::this_thread::sleep_for(options_.settle);
                map_batch({XK_Return});
                tap(spare_[0]);
            }
        }
    }
    if (mapped_ > 0) {
        std::this_thread::sleep_for(options_.settle);
        clear_spare();
    }
    return outcome;
}

}  // namespace lumaro
