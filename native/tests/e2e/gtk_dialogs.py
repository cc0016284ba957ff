"""Answers GTK's own file dialogs in the test's X display, as a user at the
keyboard would. Without a window manager nothing gives a new window the
focus, so it is given by hand."""
import subprocess
import time


def xdotool(*args, timeout=20):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout, check=True).stdout


def wait_for_window(title, timeout=20):
    """The newest visible window whose whole title matches the pattern `title`."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True, timeout=timeout)
        ids = found.stdout.split()
        if ids:
            return ids[-1]
        time.sleep(0.1)
    raise AssertionError(f"no window titled {title!r} appeared")


def focus(window):
    xdotool("windowfocus", "--sync", window)
    # GTK needs a moment after mapping before its entry takes typed keys.
    time.sleep(0.5)


def type_path_and_accept(title, path, select_all_first=True):
    """Types `path` into the dialog's focused name field and presses Enter."""
    window = wait_for_window(title)
    focus(window)
    if select_all_first:
        xdotool("key", "ctrl+a")
    xdotool("type", "--delay", "10", path)
    xdotool("key", "Return")
    return window


def open_location(title, path):
    """In an open dialog: Ctrl+L, the path, Enter."""
    window = wait_for_window(title)
    focus(window)
    xdotool("key", "ctrl+l")
    time.sleep(0.3)
    xdotool("type", "--delay", "10", path)
    time.sleep(0.3)
    xdotool("key", "Return")
    return window


def cancel(title):
    window = wait_for_window(title)
    focus(window)
    xdotool("key", "Escape")
