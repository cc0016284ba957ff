// The dictation shortcut on X11: a passive grab of its keys on the root
// window, so the X server hands them to us whichever window has the focus,
// and Escape grabbed the same way only while a dictation listens.
//
// A thread of its own reads the grabbed keys on a connection of its own and
// hands each action to `act` on that thread; `listening` is asked from there too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dictation/shortcut.h"
#include "lumaro/base/result.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro {

struct ShortcutHandlers {
    std::function<bool()> listening;
    std::function<void(ShortcutAction)> act;
};

class X11ShortcutGrab {
public:
    // Fails, saying why, when the display cannot be opened, the key is not on
    // the keyboard, or another program holds the same keys.
    static base::Result<std::unique_ptr<X11ShortcutGrab>> grab(const std::string& display, const ShortcutKeys& keys,
                                                               ShortcutMode mode, ShortcutHandlers handlers);
    // Lets the keys go.
    ~X11ShortcutGrab();
    X11ShortcutGrab(const X11ShortcutGrab&) = delete;
    X11ShortcutGrab& operator=(const X11ShortcutGrab&) = delete;

private:
    struct Connection;
    X11ShortcutGrab(std::unique_ptr<Connection> connection, ShortcutMode mode, ShortcutHandlers handlers,
                    base::UniqueFd wake_read, base::UniqueFd wake_write);
    void run();

    std::unique_ptr<Connection> connection_;
    ShortcutMode mode_;
    ShortcutPresses presses_;
    ShortcutHandlers handlers_;
    base::UniqueFd wake_read_;
    base::UniqueFd wake_write_;
    std::thread thread_;
};

}  // namespace lumaro
