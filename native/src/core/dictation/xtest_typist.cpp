#include "dictation/xtest_typist.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>

#include "dictation/typable_text.h"

namespace lumaro {

struct XTestTypist::Display {
    ::Display* x = nullptr;
    int input_opcode = -1;  // XInput 2's, when the server has it: raw key events tell what the user holds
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

// The window's _NET_WM_PID; 0 when it has none.
pid_t own_pid_property(::Display* display, Window window, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        pid = (format == 32 && count == 1) ? static_cast<pid_t>(*reinterpret_cast<long*>(data)) : 0;
        XFree(data);
    }
    return pid;
}

bool has_property(::Display* display, Window window, Atom property) {
    int count = 0;
    Atom* atoms = XListProperties(display, window, &count);
    const bool found = atoms != nullptr && std::find(atoms, atoms + count, property) != atoms + count;
    if (atoms != nullptr) XFree(atoms);
    return found;
}

// A reparenting window manager may give the focus to the frame it put around
// an app's window; the app's window is then the frame's descendant that has
// WM_STATE (the property the manager puts on the windows it manages).
pid_t framed_client_pid(::Display* display, Window frame, Atom pid_atom, int depth) {
    const Atom wm_state = XInternAtom(display, "WM_STATE", True);
    if (wm_state == None || depth == 0) return 0;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int n_children = 0;
    if (XQueryTree(display, frame, &root, &parent, &children, &n_children) == 0) return 0;
    pid_t pid = 0;
    for (unsigned int i = 0; i < n_children && pid == 0; ++i) {
        if (has_property(display, children[i], wm_state))
            pid = own_pid_property(display, children[i], pid_atom);
        else
            pid = framed_client_pid(display, children[i], pid_atom, depth - 1);
    }
    if (children != nullptr) XFree(children);
    return pid;
}

// The process of the app whose window `window` is: _NET_WM_PID of it or of its
// nearest ancestor that has one, else of the client window in the frame it is
// (or is inside); 0 when none is known.
pid_t window_pid(::Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) return 0;
    for (Window at = window; at != None;) {
        if (const pid_t pid = own_pid_property(display, at, pid_atom); pid != 0) return pid;
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int n_children = 0;
        if (XQueryTree(display, at, &root, &parent, &children, &n_children) == 0) return 0;
        if (children != nullptr) XFree(children);
        // `at` is a top-level window, the frame when a manager reparents.
        if (parent == root) return framed_client_pid(display, at, pid_atom, 3);
        at = parent;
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
    int input_major = 2;
    int input_minor = 0;
    if (!XQueryExtension(display->x, "XInputExtension", &display->input_opcode, &event_base, &error_base) ||
        XIQueryVersion(display->x, &input_major, &input_minor) != Success)
        display->input_opcode = -1;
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
    // The X server gives a closed window's id to later windows; with its
    // owner's process id, a new window is never taken for the last one.
    const auto pid = static_cast<uint64_t>(window_pid(display_->x, static_cast<Window>(*focus)));
    target_ = (pid << 32) | *focus;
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

// Raw key events only while a user's modifier is released: a connection that
// never reads would have the server keep every key press for it.
void XTestTypist::watch_keys(bool watch) {
    if (display_->input_opcode < 0) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (watch) {
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
    }
    // From the master keyboards only: each key once, whichever keyboard sent it.
    XIEventMask mask{.deviceid = XIAllMasterDevices, .mask_len = sizeof bits, .mask = bits};
    XISelectEvents(display_->x, DefaultRootWindow(display_->x), &mask, 1);
    // What came before is old news.
    (void)raw_key_changes();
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
        if (released_.empty()) watch_keys(true);
        XTestFakeKeyEvent(x, key, False, CurrentTime);
        if (std::find(released_.begin(), released_.end(), key) == released_.end()) released_.push_back(key);
        released = true;
    }
    XFreeModifiermap(modifiers);
    if (released) XSync(x, False);
}

std::array<int, 256> XTestTypist::raw_key_changes() {
    std::array<int, 256> releases{};
    ::Display* x = display_->x;
    XSync(x, False);
    while (display_->input_opcode >= 0 && XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != display_->input_opcode || !XGetEventData(x, cookie))
            continue;
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        if (raw->detail >= 0 && raw->detail < 256) {
            if (cookie->evtype == XI_RawKeyRelease) ++releases[static_cast<size_t>(raw->detail)];
            if (cookie->evtype == XI_RawKeyPress) --releases[static_cast<size_t>(raw->detail)];
        }
        XFreeEventData(x, cookie);
    }
    return releases;
}

void XTestTypist::restore_modifiers() {
    if (released_.empty()) return;
    // Our own release is one; a second means the user let go meanwhile, and
    // a press that they pressed it again: either way it is theirs now. Without
    // XInput 2 there is no telling, and a key left up is the safer mistake.
    const std::array<int, 256> releases = raw_key_changes();
    ::Display* x = display_->x;
    if (display_->input_opcode >= 0)
        for (uint8_t key : released_)
            if (releases[key] == 1) XTestFakeKeyEvent(x, key, True, CurrentTime);
    released_.clear();
    watch_keys(false);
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
    restore_modifiers();
    return {};
}

uint8_t XTestTypist::keycode_for(uint32_t keysym) {
    // The keyboard's own key only where it gives the keysym unshifted.
    const KeyCode own = XKeysymToKeycode(display_->x, keysym);
    if (own != 0 && XkbKeycodeToKeysym(display_->x, own, 0, 0) == keysym) return own;
    if (mapped_ > 0) std::this_thread::sleep_for(options_.settle);
    map_batch({keysym});
    return spare_[0];
}

base::Result<void> XTestTypist::press_paste() {
    if (auto focus = typable_focus(); !focus) return focus.error();
    ::Display* x = display_->x;
    const KeyCode control = XKeysymToKeycode(x, XK_Control_L);
    if (control == 0) return base::Error{"Cannot paste: the keyboard has no Control key."};
    const uint8_t v = keycode_for(XK_v);
    release_modifiers();
    XTestFakeKeyEvent(x, control, True, CurrentTime);
    tap(v);
    XTestFakeKeyEvent(x, control, False, CurrentTime);
    XSync(x, False);
    restore_modifiers();
    return {};
}

base::Result<void> XTestTypist::end(bool press_enter) {
    base::Result<void> outcome;
    if (press_enter) {
        if (auto focus = typable_focus(); !focus) {
            outcome = focus.error();
        } else {
            release_modifiers();
            tap(keycode_for(XK_Return));
            restore_modifiers();
        }
    }
    if (mapped_ > 0) {
        std::this_thread::sleep_for(options_.settle);
        clear_spare();
    }
    return outcome;
}

}  // namespace lumaro
