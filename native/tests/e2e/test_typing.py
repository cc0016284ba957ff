"""The XTest typist against a real GTK entry with the keyboard focus: every
character arrives once and in order, whatever the script."""
import os
import string
import subprocess
import time

import pytest

from focus_target import SCRIPTS, TYPE_TEXT, FocusTarget


def type_text(*args):
    return subprocess.run([TYPE_TEXT, *args], capture_output=True, text=True, timeout=120)


@pytest.fixture
def target():
    if not os.access(TYPE_TEXT, os.X_OK):
        pytest.skip(f"{TYPE_TEXT} is not built")
    with FocusTarget() as window:
        yield window


@pytest.mark.parametrize("pieces, expected", [
    *(pytest.param(pieces, expected, id=name) for pieces, expected, name in SCRIPTS),
    # More distinct characters than spare keys, with repeats: several remapped batches.
    pytest.param([string.ascii_letters + string.digits + "ÄÖÜäöü" + string.ascii_letters[::-1]],
                 string.ascii_letters + string.digits + "ÄÖÜäöü" + string.ascii_letters[::-1],
                 id="many_batches"),
])
def test_typed_text_arrives_exactly_once_and_in_order(target, pieces, expected):
    typed = type_text(*pieces)
    assert typed.returncode == 0, typed.stderr
    assert target.text() == expected
    assert not target.said("ENTER")


def test_enter_is_pressed_only_when_asked(target):
    typed = type_text("line", "--enter")
    assert typed.returncode == 0, typed.stderr
    target.expect("ENTER")
    assert target.text() == "line"


def test_the_apps_own_window_is_never_typed_into(target):
    typed = type_text("--own-pid", str(target.process.pid), "secret")
    assert typed.returncode == 1
    assert "own window" in typed.stderr
    assert target.text() == ""


def test_the_apps_window_in_a_window_managers_frame_is_its_own_too(target):
    """As a reparenting window manager does: the app's window inside a frame of the manager's
    (no _NET_WM_PID on it), WM_STATE on the app's window, and the focus on the frame."""
    from Xlib import X, display
    server = display.Display()
    try:
        found = subprocess.run(["xdotool", "search", "--name", "^Typing Target$"], capture_output=True, text=True,
                               timeout=20).stdout.split()
        assert found, "the target window was not found"
        client = server.create_resource_object("window", int(found[0]))
        root = server.screen().root
        frame = root.create_window(0, 0, 640, 120, 0, X.CopyFromParent)
        wm_state = server.intern_atom("WM_STATE")
        client.change_property(wm_state, wm_state, 32, [1, 0])
        client.reparent(frame, 0, 20)
        frame.map()
        server.sync()
        target.expect("FOCUSED")  # mapped again in the frame, the entry takes the focus back; then the frame has it
        frame.set_input_focus(X.RevertToParent, X.CurrentTime)
        server.sync()
        assert server.get_input_focus().focus.id == frame.id
        typed = type_text("--own-pid", str(target.process.pid), "secret")
        assert (typed.returncode, typed.stderr.strip()) == (
            1, "The keyboard focus is on Lumaro Rorev's own window, which dictation never types into.")
        # Another app's frame is typed into as before.
        typed = type_text("--own-pid", str(os.getpid()), "ok")
        assert typed.returncode == 0, typed.stderr
    finally:
        server.close()


def held_keys(*names):
    """Which of the named keys the X server has down now."""
    from Xlib import XK, display
    server = display.Display()
    try:
        down = server.query_keymap()
        codes = {name: server.keysym_to_keycode(XK.string_to_keysym(name)) for name in names}
        return {name for name, code in codes.items() if down[code // 8] & (1 << (code % 8))}
    finally:
        server.close()


def test_modifiers_still_held_after_typing_are_pressed_again(target):
    subprocess.run(["xdotool", "keydown", "Control_L", "keydown", "Alt_L"], check=True, timeout=20)
    try:
        typed = type_text("plain", " text")
        assert typed.returncode == 0, typed.stderr
        # Not typed as shortcuts, and the keyboard is as the user holds it.
        assert target.text() == "plain text"
        assert held_keys("Control_L", "Alt_L") == {"Control_L", "Alt_L"}
    finally:
        subprocess.run(["xdotool", "keyup", "Control_L", "keyup", "Alt_L"], check=True, timeout=20)
    assert held_keys("Control_L", "Alt_L") == set()


def test_a_modifier_let_go_during_typing_stays_up(target):
    subprocess.run(["xdotool", "keydown", "Control_L"], check=True, timeout=20)
    long_text = "a long dictation, typed while the user lets go of the key " * 4
    typing = subprocess.Popen([TYPE_TEXT, long_text], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Once the typing has begun, the user lets go.
        deadline = time.time() + 30
        while target.text() == "" and time.time() < deadline:
            time.sleep(0.05)
        subprocess.run(["xdotool", "keyup", "Control_L"], check=True, timeout=20)
        assert typing.wait(timeout=120) == 0, typing.stderr.read()
    finally:
        if typing.poll() is None:
            typing.kill()
    assert target.text() == long_text
    assert held_keys("Control_L") == set()


def test_with_no_window_focused_nothing_is_typed_and_it_says_why(target):
    target.close()
    typed = type_text("lost")
    assert typed.returncode == 1
    assert typed.stderr.strip() == "No window has the keyboard focus."


def keyboard_map():
    from Xlib import display
    server = display.Display()
    try:
        first = server.display.info.min_keycode
        return server.get_keyboard_mapping(first, server.display.info.max_keycode - first + 1)
    finally:
        server.close()


def test_the_keyboard_map_is_put_back(target):
    before = keyboard_map()
    assert type_text("ŒÆ ✓ नम").returncode == 0
    assert target.text() == "ŒÆ ✓ नम"
    assert keyboard_map() == before
