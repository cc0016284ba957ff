"""The Wayland virtual-keyboard typist against a real GTK entry under a headless
sway: every character arrives once and in order, whatever the script, and
Enter only when asked."""
import os
import subprocess

import pytest

from conftest import unavailable
from focus_target import TYPE_TEXT, FocusTarget
from wayland_compositor import WaylandCompositor


@pytest.fixture(scope="module")
def compositor():
    if not os.access(TYPE_TEXT, os.X_OK):
        pytest.skip(f"{TYPE_TEXT} is not built")
    try:
        server = WaylandCompositor()
        server.start()
    except RuntimeError as error:
        unavailable(str(error))
    # The desktop's own keyboard: without one the seat has none, and no window the focus.
    keyboard = subprocess.Popen([TYPE_TEXT, "--virtual-keyboard", "--hold"], env=server.environment(os.environ),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert keyboard.stdout.readline() == "HOLDING\n", "the stand-in keyboard did not start"
        yield server
    finally:
        keyboard.stdin.close()
        keyboard.wait(timeout=10)
        server.stop()


@pytest.fixture
def wayland_env(compositor):
    return compositor.environment(os.environ)


@pytest.fixture
def target(wayland_env):
    with FocusTarget(env=wayland_env) as window:
        yield window


def type_text(env, *args):
    return subprocess.run([TYPE_TEXT, "--virtual-keyboard", *args], env=env, capture_output=True, text=True,
                          timeout=120)


# More distinct characters than one keymap holds, each twice: several keymaps in a row.
MANY = "".join(chr(0x4E00 + i) for i in range(260))


@pytest.mark.parametrize("pieces, expected", [
    pytest.param(["Über Ünïcödé, café ÉÀÇ"], "Über Ünïcödé, café ÉÀÇ", id="accented_capitals_keep_their_case"),
    pytest.param(["नमस्ते दुनिया"], "नमस्ते दुनिया", id="devanagari"),
    pytest.param(["ok 🙂 👍🏽"], "ok 🙂 👍🏽", id="emoji_with_a_skin_tone"),
    pytest.param(["Grüße ", "नमस्ते ", "🙂"], "Grüße नमस्ते 🙂", id="pieces_of_one_dictation_in_order"),
    pytest.param(["a\tb\nc\x1b\x7f"], "abc", id="control_characters_are_never_sent"),
    pytest.param([MANY + MANY[::-1]], MANY + MANY[::-1], id="many_keymaps"),
])
def test_typed_text_arrives_exactly_once_and_in_order(wayland_env, target, pieces, expected):
    typed = type_text(wayland_env, *pieces)
    assert typed.returncode == 0, typed.stderr
    assert target.text() == expected
    assert not target.said("ENTER")


@pytest.mark.parametrize("pieces", [["line"], [MANY], []], ids=["after_text", "after_many_keymaps", "alone"])
def test_enter_is_pressed_once_when_asked(wayland_env, target, pieces):
    typed = type_text(wayland_env, *pieces, "--enter")
    assert typed.returncode == 0, typed.stderr
    assert target.text() == "".join(pieces)
    assert target.enters == 1


def test_a_second_dictation_types_from_its_first_character(wayland_env, target):
    # A new keyboard each time: the first key after its keymap was once lost.
    for word in ("abc", "def", "ghi"):
        typed = type_text(wayland_env, word)
        assert typed.returncode == 0, typed.stderr
    assert target.text() == "abcdefghi"


def test_a_display_without_a_compositor_says_so(wayland_env, tmp_path):
    env = dict(wayland_env, XDG_RUNTIME_DIR=str(tmp_path))
    typed = type_text(env, "lost")
    assert typed.returncode == 1
    assert typed.stderr.strip() == "Cannot type: the Wayland display cannot be reached."
