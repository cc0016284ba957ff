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
