#include "dictation/x11_shortcut.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

namespace lumaro {
namespace {

// The grab must hold whatever Caps Lock and Num Lock (Mod2) are set to.
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// XGrabKey reports a key held by another client only through the error
// handler, which is one for the whole process: ours is set around the grab
// alone and hands every other error on to the one it replaced.
std::atomic<::Display*> g_grabbing{nullptr};
std::atomic<bool> g_refused{false};
XErrorHandler g_previous = nullptr;

int grab_error_cb(::Display* display, XErrorEvent* error) {
    if (display == g_grabbing.load()) {
        if (error->error_code == BadAccess) g_refused = true;
        return 0;
    }
    return g_previous != nullptr ? g_previous(display, error) : 0;
}

}  // namespace

struct X11ShortcutGrab::Connection {
    ::Display* x = nullptr;
    KeyCode key = 0;
    unsigned modifiers = 0;
    KeyCode escape = 0;
    bool escape_grabbed = false;
    ~Connection() {
        if (x == nullptr) return;
        for (unsigned lock : kLockVariants) XUngrabKey(x, key, modifiers | lock, DefaultRootWindow(x));
        if (escape_grabbed) XUngrabKey(x, escape, AnyModifier, DefaultRootWindow(x));
        XCloseDisplay(x);
    }
};

base::Result<std::unique_ptr<X11ShortcutGrab>> X11ShortcutGrab::grab(const std::string& display,
                                                                     const ShortcutKeys& keys, ShortcutMode mode,
                                                                     ShortcutHandlers handlers) {
    auto connection = std::make_unique<Connection>();
    connection->x = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (connection->x == nullptr) return base::Error{"The dictation shortcut needs an X display."};
    ::Display* x = connection->x;
    const KeySym keysym = XStringToKeysym(keys.key.c_str());
    connection->key = keysym == NoSymbol ? 0 : XKeysymToKeycode(x, keysym);
    if (connection->key == 0)
        return base::Error{"The dictation shortcut's key \"" + keys.key + "\" is not on this keyboard."};
    connection->modifiers = keys.modifiers;
    connection->escape = XKeysymToKeycode(x, XK_Escape);
    // Held keys repeat as presses alone, so a release means the key went up.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(x, True, &detectable);

    XSync(x, False);
    g_refused = false;
    g_grabbing = x;
    g_previous = XSetErrorHandler(grab_error_cb);
    for (unsigned lock : kLockVariants)
        XGrabKey(x, connection->key, keys.modifiers | lock, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
    XSync(x, False);
    XSetErrorHandler(g_previous);
    g_grabbing = nullptr;
    if (g_refused) return base::Error{"Another program already uses the dictation shortcut's keys."};

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::Error{"The dictation shortcut has no wake-up pipe."};
    std::unique_ptr<X11ShortcutGrab> grabbed(new X11ShortcutGrab(std::move(connection), mode, std::move(handlers),
                                                                 base::UniqueFd(wake[0]), base::UniqueFd(wake[1])));
    grabbed->thread_ = std::thread([raw = grabbed.get()] { raw->run(); });
    return grabbed;
}

X11ShortcutGrab::X11ShortcutGrab(std::unique_ptr<Connection> connection, ShortcutMode mode, ShortcutHandlers handlers,
                                 base::UniqueFd wake_read, base::UniqueFd wake_write)
    : connection_(std::move(connection)),
      mode_(mode),
      presses_(mode),
      handlers_(std::move(handlers)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {}

X11ShortcutGrab::~X11ShortcutGrab() {
    if (thread_.joinable()) {
        const char byte = 1;
        while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
}

void X11ShortcutGrab::run() {
    Connection& c = *connection_;
    ::Display* x = c.x;
    const Window root = DefaultRootWindow(x);
    bool down = false;
    const auto key_is_down = [&] {
        char keys[32] = {};
        XQueryKeymap(x, keys);
        return (keys[c.key / 8] & (1 << (c.key % 8))) != 0;
    };
    for (;;) {
        // Escape is taken from other windows only while there is something to cancel.
        const bool want_escape = c.escape != 0 && handlers_.listening();
        if (want_escape != c.escape_grabbed) {
            // With any modifiers: those of a hold-to-talk shortcut are down meanwhile.
            if (want_escape)
                XGrabKey(x, c.escape, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
            else
                XUngrabKey(x, c.escape, AnyModifier, root);
            c.escape_grabbed = want_escape;
            XFlush(x);
        }
        while (XPending(x) > 0) {
            XEvent event;
            XNextEvent(x, &event);
            const auto now = std::chrono::steady_clock::now();
            if (event.type == KeyPress && event.xkey.keycode == c.key) {
                // The press made the grab an active one, which takes every key
                // until the release. A toggle lets it go at once, or the typed
                // keys would come to us; hold to talk types only after the
                // release, and keeping it stops the held key's repeats from
                // reaching the window once its modifiers are let go first.
                if (mode_ == ShortcutMode::toggle) {
                    XUngrabKeyboard(x, CurrentTime);
                    XFlush(x);
                }
                if (down) continue;  // auto-repeat
                down = true;
                handlers_.act(presses_.pressed(now, handlers_.listening()));
            } else if (event.type == KeyPress && event.xkey.keycode == c.escape && c.escape_grabbed) {
                XUngrabKeyboard(x, CurrentTime);
                XFlush(x);
                handlers_.act(ShortcutAction::cancel);
            }
        }
        if (down && !key_is_down()) {
            down = false;
            handlers_.act(presses_.released(std::chrono::steady_clock::now()));
        }
        pollfd fds[2] = {{.fd = ConnectionNumber(x), .events = POLLIN, .revents = 0},
                         {.fd = wake_read_.get(), .events = POLLIN, .revents = 0}};
        // Woken by keys or the end; the timeout notices a dictation started
        // elsewhere, and while the key is held, its release.
        if (::poll(fds, 2, down ? 20 : 100) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
    }
}

}  // namespace lumaro
