"""Dictation where neither XTest nor the Wayland virtual keyboard is there, as on GNOME
or KDE under Wayland: the desktop portal's remote keyboard and global shortcut,
against a fake portal on the private bus that records what it was asked, and the
clipboard when not even the portal is there."""
import json
import os
import stat
import subprocess
import sys
import time
from pathlib import Path

import gi
import pytest

from test_dictation import SPOKEN, WORDS, dictate, dictating_app, status, wait_until
from focus_target import FocusTarget
from test_keyboard import clipboard_text

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

FAKE_PORTAL = Path(__file__).resolve().parent / "fake_portal.py"
# A Wayland session whose compositor cannot be reached: no XTest, no virtual keyboard.
NO_KEYBOARD = {"WAYLAND_DISPLAY": "/nonexistent/wayland-0", "GDK_BACKEND": "x11"}
SETTINGS = os.path.join(".config", "diz.uroviridara.zez")


def keysym(character):
    code = ord(character)
    return code if 0x20 <= code < 0x7f or 0xa0 <= code <= 0xff else 0x01000000 + code


class Portal:
    def __init__(self, bus, folder, deny=False):
        self.record = os.path.join(folder, "portal-calls.jsonl")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus)
        self.process = subprocess.Popen([sys.executable, str(FAKE_PORTAL), self.record, *(["--deny"] if deny else [])],
                                        env=env, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "READY\n", "the fake portal did not start"
        self.bus = bus

    def calls(self, name=None):
        try:
            with open(self.record, encoding="utf-8") as lines:
                calls = [json.loads(line) for line in lines]
        except FileNotFoundError:
            return []
        return [call for call in calls if name is None or call["call"] == name]

    def typed(self):
        """The keysyms typed so far, in order: each press followed by its own release (a
        last press may still wait for its release while the typing goes on)."""
        keys = [(key["keysym"], key["state"]) for key in self.calls("RemoteDesktop.NotifyKeyboardKeysym")]
        if keys and keys[-1][1] == 1:
            keys.pop()
        assert keys[0::2] == [(keysym, 1) for keysym, _ in keys[0::2]], keys
        assert keys[1::2] == [(keysym, 0) for keysym, _ in keys[0::2]], keys
        return [keysym for keysym, _ in keys[0::2]]

    def shortcut(self, method):
        connection = Gio.DBusConnection.new_for_address_sync(
            self.bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        connection.call_sync("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.lumaro.FakePortal", method, GLib.Variant("(s)", ("dictate",)), None,
                             Gio.DBusCallFlags.NONE, 5000)
        connection.close_sync()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture
def portal(folders, bus):
    made = Portal(bus, folders[0])
    yield made
    made.stop()


def keep_settings(home, **settings):
    os.makedirs(os.path.join(home, SETTINGS), exist_ok=True)
    with open(os.path.join(home, SETTINGS, "dictation.json"), "w", encoding="utf-8") as kept:
        json.dump(settings, kept)


def test_the_portal_keyboard_types_every_character_in_order_and_asks_once(folders, bus, portal):
    with dictating_app(folders, bus, desktop=NO_KEYBOARD) as (session, env), FocusTarget(env=env):
        assert status(env) == {"state": "idle", "backend": "portal-remote-desktop"}
        for _ in range(2):
            assert dictate(env, "start").returncode == 0
            stopped = dictate(env, "stop")
            assert (stopped.returncode, stopped.stdout) == (0, SPOKEN + "\n"), stopped.stderr
        # The second dictation into the same place is not set apart: Wayland cannot say it is the same.
        assert portal.typed() == [keysym(c) for c in SPOKEN * 2]
        selected = [call["args"][1] for call in portal.calls("RemoteDesktop.SelectDevices")]
        assert [(s["types"], s["persist_mode"]) for s in selected] == [(1, 2), (1, 2)]
        # The first session asked the user; the second showed the permission it was given.
        assert "restore_token" not in selected[0]
        assert selected[1]["restore_token"] == "kept-1"
        # Each session is closed after its dictation.
        assert len(portal.calls("Session.Close")) == 2
        token = Path(folders[0], SETTINGS, "dictation-portal-token")
        assert token.read_text() == "kept-2"
        assert stat.S_IMODE(token.stat().st_mode) == 0o600
        assert "kept-" not in session.driver.find_element("id", "transcription-textarea").get_property("value")


def test_a_refused_permission_types_nothing_and_says_why(folders, bus):
    portal = Portal(bus, folders[0], deny=True)
    try:
        with dictating_app(folders, bus, desktop=NO_KEYBOARD) as (session, env), FocusTarget(env=env):
            started = dictate(env, "start")
            assert started.returncode == 1
            assert started.stderr.strip() == ("lumaro-voice: The desktop did not allow typing: "
                                              "The desktop's dialog for Start was cancelled.")
            assert status(env)["state"] == "idle"
            assert portal.typed() == []
            assert len(portal.calls("Session.Close")) == 1
    finally:
        portal.stop()


@pytest.mark.parametrize("mode", ["toggle", "hold"])
def test_the_portals_shortcut_starts_and_stops_dictation(folders, bus, portal, mode):
    keep_settings(folders[0], shortcut="Ctrl+Alt+d", shortcutMode=mode)
    with dictating_app(folders, bus, desktop=NO_KEYBOARD) as (session, env), FocusTarget(env=env):
        bound = wait_until(lambda: portal.calls("GlobalShortcuts.BindShortcuts"))
        [(shortcut_id, options)] = bound[0]["args"][1]
        assert (shortcut_id, options["preferred_trigger"]) == ("dictate", "CTRL+ALT+d")
        portal.shortcut("Press")
        wait_until(lambda: status(env)["state"] == "listening")
        if mode == "toggle":
            # Committed words are typed while listening; the press that stops types the rest.
            portal.shortcut("Release")
            wait_until(lambda: portal.typed() == [keysym(c) for c in " ".join(WORDS[:-1])])
            portal.shortcut("Press")
            portal.shortcut("Release")
        else:
            time.sleep(1)  # held longer than a slip
            portal.shortcut("Release")
        wait_until(lambda: portal.typed() == [keysym(c) for c in SPOKEN])
        wait_until(lambda: status(env)["state"] == "idle")


def test_the_apps_own_window_is_never_typed_into(folders, bus, portal):
    # Nothing but the app's window is there, so it has the focus; nobody is even asked.
    with dictating_app(folders, bus, desktop=NO_KEYBOARD) as (session, env):
        started = dictate(env, "start")
        assert started.returncode == 1
        assert "own window" in started.stderr
        assert portal.calls("RemoteDesktop.CreateSession") == []


def test_without_any_keyboard_the_text_is_left_on_the_clipboard(folders, bus):
    with dictating_app(folders, bus, desktop=NO_KEYBOARD) as (session, env):
        assert status(env) == {"state": "idle", "backend": "clipboard"}
        assert dictate(env, "start").returncode == 0
        stopped = dictate(env, "stop")
        assert (stopped.returncode, stopped.stdout) == (0, SPOKEN + "\n"), stopped.stderr
        assert wait_until(lambda: clipboard_text() == SPOKEN)
