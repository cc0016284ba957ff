"""The Wayland virtual-keyboard typist against a real GTK entry under a headless
sway: every character arrives once and in order, whatever the script, and
Enter only when asked."""
import json
import os
import subprocess

import pytest

from conftest import unavailable
from focus_target import SCRIPTS, TYPE_TEXT, FocusTarget
from test_dictation import SPOKEN, WORDS, dictate, dictating_app, status, wait_until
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
    *(pytest.param(pieces, expected, id=name) for pieces, expected, name in SCRIPTS),
    pytest.param([MANY + MANY[::-1]], MANY + MANY[::-1], id="many_keymaps"),
])
def test_typed_text_arrives_exactly_once_and_in_order(wayland_env, target, pieces, expected):
    typed = type_text(wayland_env, *pieces)
    assert typed.returncode == 0, typed.stderr
    assert target.text_once(expected) == expected
    assert not target.said("ENTER")


@pytest.mark.parametrize("pieces", [["line"], [MANY], []], ids=["after_text", "after_many_keymaps", "alone"])
def test_enter_is_pressed_once_when_asked(wayland_env, target, pieces):
    typed = type_text(wayland_env, *pieces, "--enter")
    assert typed.returncode == 0, typed.stderr
    # Enter comes last: once it is there, so is the text.
    target.expect("ENTER")
    assert target.text() == "".join(pieces)
    assert target.enters == 1


def test_a_second_dictation_types_from_its_first_character(wayland_env, target):
    # A new keyboard each time: the first key after its keymap was once lost.
    for word in ("abc", "def", "ghi"):
        typed = type_text(wayland_env, word)
        assert typed.returncode == 0, typed.stderr
    assert target.text_once("abcdefghi") == "abcdefghi"


def test_a_display_without_a_compositor_says_so(wayland_env, tmp_path):
    env = dict(wayland_env, XDG_RUNTIME_DIR=str(tmp_path))
    typed = type_text(env, "lost")
    assert typed.returncode == 1
    assert typed.stderr.strip() == "Cannot type: the Wayland display cannot be reached."


def test_the_app_dictates_into_a_wayland_window_through_its_virtual_keyboard(compositor, folders, bus):
    from selenium.webdriver.common.by import By

    kept = os.path.join(folders[0], ".config", "diz.uroviridara.zez", "dictation.json")

    def press_enter_kept():
        try:
            with open(kept, encoding="utf-8") as settings:
                return json.load(settings).get("pressEnter")
        except (OSError, ValueError):  # not yet written, or being replaced
            return None

    # The window itself on the compositor too, as on a Wayland desktop.
    with dictating_app(folders, bus, desktop=compositor.environment({})) as (session, env):
        assert status(env) == {"state": "idle", "backend": "wayland-virtual-keyboard"}
        panel = session.driver.find_element(By.CSS_SELECTOR, "section[aria-label='Settings Panel'] > button")
        if panel.get_attribute("aria-expanded") != "true":
            panel.click()
        session.driver.find_element(By.CSS_SELECTOR, "[role=switch][aria-label='Press Enter after dictation']").click()
        wait_until(lambda: press_enter_kept() is True)
        # Opened after the app, the entry has the focus.
        with FocusTarget(env=env) as target:
            assert dictate(env, "start").returncode == 0
            wait_until(lambda: target.text() == " ".join(WORDS[:-1]))
            stopped = dictate(env, "stop")
            assert (stopped.returncode, stopped.stdout) == (0, SPOKEN + "\n"), stopped.stderr
            target.expect("ENTER")
            assert target.text() == SPOKEN
            assert target.enters == 1


def test_the_apps_own_wayland_window_is_never_typed_into(compositor, folders, bus):
    # Alone on the compositor, the app's window has the focus.
    with dictating_app(folders, bus, desktop=compositor.environment({})) as (session, env):
        started = dictate(env, "start")
        assert started.returncode == 1
        assert "own window" in started.stderr
        assert status(env)["state"] == "idle"
