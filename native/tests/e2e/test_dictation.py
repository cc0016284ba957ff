"""Dictation into another app: the window on a private session bus, a GTK entry with
the keyboard focus, and `lumaro-voice --dictate ...` run as a desktop shortcut would.
The fake daemon hears the words of LUMARO_E2E_LIVE_TEXT (accents, Devanagari, an emoji)."""
import contextlib
import json
import os
import queue
import subprocess
import threading
import time

from conftest import E2E_APP, AppSession, stop
from focus_target import FocusTarget
from test_full_app import wait_for

SPOKEN = "Grüße aus Köln, Ünïcödé नमस्ते दुनिया 🙂 ok"
WORDS = SPOKEN.split()


@contextlib.contextmanager
def dictating_app(folders, address, committed=None, levels=None, spoken=SPOKEN, desktop=None):
    """The window, on the private bus and reachable there, with the page loaded; yields
    (session, env) where env is what a --dictate run needs. `desktop`: more of the
    environment, for the app and the runs alike."""
    extra = {"DBUS_SESSION_BUS_ADDRESS": address, "LUMARO_E2E_UNIQUE": "1", "LUMARO_E2E_LIVE_TEXT": spoken,
             **(desktop or {})}
    if levels is not None:
        extra["LUMARO_E2E_LEVELS"] = ",".join(str(level) for level in levels)
    if committed is not None:
        extra["LUMARO_E2E_LIVE_COMMITTED"] = str(committed)
    saved = dict(os.environ)
    os.environ.update(extra)
    try:
        session = AppSession(E2E_APP, *folders)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        wait_for(session.driver, "return document.querySelector('#transcription-textarea') !== null", 60)
        env = dict(os.environ)
        env.update(extra)
        env["HOME"] = folders[0]
        yield session, env
    finally:
        session.quit()


def dictate(env, action, timeout=90):
    return subprocess.run([E2E_APP, "--dictate", action], env=env, capture_output=True, text=True, timeout=timeout)


def status(env):
    done = dictate(env, "status")
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("\n") == 1
    return json.loads(done.stdout)


def log_text(session):
    return session.driver.find_element("id", "transcription-textarea").get_property("value")


def wait_until(condition, timeout=30):
    from selenium.common.exceptions import StaleElementReferenceException

    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            value = condition()
        except StaleElementReferenceException:  # the page drew the element anew meanwhile
            value = None
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out")


def test_stop_prints_exactly_what_the_focused_entry_received(folders, bus):
    with dictating_app(folders, bus) as (session, env), FocusTarget(env=env) as target:
        assert status(env) == {"state": "idle", "backend": "x11-xtest"}
        started = dictate(env, "start")
        assert (started.returncode, started.stdout, started.stderr) == (0, "", "")
        assert status(env)["state"] == "listening"
        # Committed words are typed while still listening; the last one waits for the stop.
        wait_until(lambda: target.text() == " ".join(WORDS[:-1]))
        stopped = dictate(env, "stop")
        assert stopped.returncode == 0, stopped.stderr
        assert stopped.stdout == SPOKEN + "\n"
        assert target.text() == SPOKEN
        assert status(env)["state"] == "idle"
        # And the log has it too.
        assert wait_until(lambda: SPOKEN in log_text(session))

        # A second dictation into the same entry is set apart by a space.
        assert dictate(env, "toggle").returncode == 0
        toggled = dictate(env, "toggle")
        assert (toggled.returncode, toggled.stdout) == (0, SPOKEN + "\n")
        assert target.text() == SPOKEN + " " + SPOKEN


def test_cancel_types_nothing(folders, bus):
    with dictating_app(folders, bus, committed=0) as (session, env), FocusTarget(env=env) as target:
        assert dictate(env, "start").returncode == 0
        time.sleep(1)  # the daemon has sent its first live text by now
        cancelled = dictate(env, "cancel")
        assert (cancelled.returncode, cancelled.stdout) == (0, "")
        assert status(env)["state"] == "idle"
        assert target.text() == ""
        stopped = dictate(env, "stop")
        assert stopped.returncode == 1
        assert stopped.stderr.strip() == "lumaro-voice: No dictation is running."
        assert SPOKEN not in log_text(session)


def test_a_target_closing_mid_dictation_loses_nothing(folders, bus):
    with dictating_app(folders, bus) as (session, env):
        target = FocusTarget(env=env)
        assert dictate(env, "start").returncode == 0
        wait_until(lambda: target.text() != "")
        target.close()
        stopped = dictate(env, "stop")
        assert stopped.returncode == 1
        assert stopped.stdout == SPOKEN + "\n"
        # Where the keys would go now (nowhere, or the app's own window under the pointer), none are sent.
        assert stopped.stderr.startswith("lumaro-voice: the text was not all typed: "), stopped.stderr
        assert wait_until(lambda: SPOKEN in log_text(session))
        assert status(env)["state"] == "idle"


def test_dictation_during_a_long_file_types_at_once_and_the_file_finishes_after(folders, bus):
    with dictating_app(folders, bus) as (session, env), FocusTarget(env=env) as target:
        session.driver.execute_script("""
            window.__file = null;
            window.__LUMARO_BRIDGE__.invoke('transcribe_local_file',
              {filePath: '/tmp/long-sleep-15000ms.wav', modelName: 'tiny', language: 'en', task: 'transcribe'})
              .then((r) => { window.__file = r; }, (e) => { window.__file = 'failed: ' + e; });""")
        time.sleep(1)  # the window's daemon has the file by now
        assert dictate(env, "start").returncode == 0
        # Live words while the file is still being transcribed: the dictation did not queue behind it.
        wait_until(lambda: target.text() == " ".join(WORDS[:-1]))
        stopped = dictate(env, "stop")
        assert (stopped.returncode, stopped.stdout) == (0, SPOKEN + "\n"), stopped.stderr
        assert target.text() == SPOKEN
        assert session.driver.execute_script("return window.__file") is None
        finished = wait_until(lambda: session.driver.execute_script("return window.__file"), timeout=60)
        assert "long-sleep-15000ms.wav" in json.dumps(finished)


def test_record_in_the_window_is_refused_while_dictating(folders, bus):
    with dictating_app(folders, bus) as (session, env), FocusTarget(env=env) as target:
        assert dictate(env, "start").returncode == 0
        refused = session.call("start_native_recording", {"deviceIndex": "default"})
        assert refused[0] == "err" and "Dictation is listening" in str(refused[2]), refused
        stopped = dictate(env, "stop")
        assert (stopped.returncode, stopped.stdout) == (0, SPOKEN + "\n"), stopped.stderr
        assert target.text() == SPOKEN
        assert session.call("start_native_recording", {"deviceIndex": "default"})[0] == "ok"
        assert session.call("stop_native_recording", {"modelName": "tiny", "language": "en",
                                                       "task": "transcribe"})[0] == "ok"


class FakeDesktop:
    """fake_desktop.py on the private bus: what it was shown, line by line."""

    def __init__(self, address, tray):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "fake_desktop.py")]
            + (["--tray"] if tray else []), stdout=subprocess.PIPE, env=env, text=True)
        assert self.process.stdout.readline() == "READY\n"
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(json.loads(line)) for line in self.process.stdout],
                         daemon=True).start()
        self.seen = []

    def wait_for(self, condition, timeout=30):
        deadline = time.time() + timeout
        while True:
            found = [line for line in self.seen if condition(line)]
            if found:
                return found[0]
            try:
                self.seen.append(self.lines.get(timeout=max(0.0, deadline - time.time())))
            except queue.Empty:
                raise AssertionError(f"not shown; the last shown: {self.seen[-5:]}") from None

    def notification(self, summary):
        return self.wait_for(lambda line: line.get("notify", {}).get("summary") == summary)["notify"]

    def stop(self):
        stop(self.process)


@contextlib.contextmanager
def fake_desktop(address, tray):
    desktop = FakeDesktop(address, tray)
    try:
        yield desktop
    finally:
        desktop.stop()


def test_the_tray_icon_shows_the_level_and_stops_when_clicked(folders, bus):
    with fake_desktop(bus, tray=True) as desktop, dictating_app(folders, bus, levels=[-55, -30, -3]) as (
            session, env), FocusTarget(env=env) as target:
        assert dictate(env, "start").returncode == 0
        started = desktop.notification("Dictation started")
        service = desktop.wait_for(lambda line: "registered" in line)["registered"]
        # The microphone fills with the level: more red at -3 dBFS than at -30, none at -55.
        icons = {level: desktop.wait_for(lambda line: line.get("tooltip") == f"Input level {level} dB")
                 for level in (-55, -30, -3)}
        assert 0 == icons[-55]["icon"] < icons[-30]["icon"] < icons[-3]["icon"], icons
        assert icons[-3]["size"] == [22, 22] and icons[-3]["status"] == "Active"
        wait_until(lambda: target.text() == " ".join(WORDS[:-1]))
        # A click on the icon stops the dictation, which types the rest and lets the icon go.
        subprocess.run(["gdbus", "call", "--address", bus, "--dest", service, "--object-path", "/StatusNotifierItem",
                        "--method", "org.kde.StatusNotifierItem.Activate", "0", "0"], check=True, timeout=20,
                       capture_output=True)
        wait_until(lambda: target.text() == SPOKEN)
        desktop.wait_for(lambda line: line.get("gone") == service)
        typed = desktop.notification("Dictation typed")
        assert typed["body"] == SPOKEN
        assert typed["replaces_id"] == started["id"]
        assert status(env)["state"] == "idle"


def overlay_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Lumaro Rorev: listening$"],
                           capture_output=True, text=True, timeout=20)
    return found.stdout.split()


def test_without_a_tray_an_overlay_shows_the_listening_and_never_takes_the_focus(folders, bus):
    with fake_desktop(bus, tray=False) as desktop, dictating_app(folders, bus, levels=[-20]) as (
            session, env), FocusTarget(env=env) as target:
        focused = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout
        assert dictate(env, "start").returncode == 0
        assert wait_until(overlay_windows)
        assert subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout == focused
        wait_until(lambda: target.text() == " ".join(WORDS[:-1]))
        cancelled = dictate(env, "cancel")
        assert cancelled.returncode == 0
        assert desktop.notification("Dictation cancelled")["body"] == "Nothing was typed."
        wait_until(lambda: not overlay_windows())
        # A dictation that cannot start says why where the user looks: no window is open to show it.
        subprocess.run(["xdotool", "search", "--name", "^Lumaro Rorev$", "windowfocus", "--sync"], check=True,
                       timeout=20)
        assert dictate(env, "start").returncode == 1
        assert "own window" in desktop.notification("Dictation failed")["body"]
        assert not overlay_windows()


def test_paste_mode_pastes_at_the_stop_and_puts_the_users_clipboard_back(folders, bus):
    from selenium.webdriver.common.by import By

    with dictating_app(folders, bus) as (session, env), FocusTarget(env=env) as target:
        driver = session.driver
        panel = driver.find_element(By.CSS_SELECTOR, "section[aria-label='Settings Panel'] > button")
        if panel.get_attribute("aria-expanded") != "true":
            panel.click()
        driver.find_element(By.CSS_SELECTOR, "[role=switch][aria-label='Paste the dictation']").click()
        kept = os.path.join(folders[0], ".config", "diz.uroviridara.zez", "dictation.json")
        wait_until(lambda: os.path.exists(kept) and json.load(open(kept, encoding="utf-8")).get("paste"))
        target.copy("the user's own")
        assert target.clipboard() == ("the user's own", "mark:the user's own")
        assert dictate(env, "start").returncode == 0
        time.sleep(1.5)  # the daemon commits words meanwhile; a paste waits for the stop
        assert target.text() == ""
        stopped = dictate(env, "stop")
        assert (stopped.returncode, stopped.stdout) == (0, SPOKEN + "\n"), stopped.stderr
        assert target.text() == SPOKEN
        # Every form of it, the one only its owner knew included.
        assert target.clipboard() == ("the user's own", "mark:the user's own")


def test_the_apps_own_window_is_never_typed_into(folders, bus):
    with dictating_app(folders, bus) as (session, env):
        subprocess.run(["xdotool", "search", "--name", "^Lumaro Rorev$", "windowfocus", "--sync"], check=True,
                       timeout=20)
        started = dictate(env, "start")
        assert started.returncode == 1
        assert "own window" in started.stderr
        assert status(env)["state"] == "idle"


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=20)


def test_hold_to_talk_through_the_grabbed_shortcut(folders, bus):
    settings = os.path.join(folders[0], ".config", "diz.uroviridara.zez")
    os.makedirs(settings)
    with open(os.path.join(settings, "dictation.json"), "w", encoding="utf-8") as kept:
        json.dump({"shortcut": "Ctrl+Alt+d", "shortcutMode": "hold"}, kept)
    with dictating_app(folders, bus) as (session, env), FocusTarget(env=env) as target:
        # A tap is taken for a slip: nothing is typed.
        xdotool("keydown", "ctrl+alt+d", "keyup", "ctrl+alt+d")
        time.sleep(1.5)
        wait_until(lambda: status(env)["state"] == "idle")
        assert target.text() == ""

        xdotool("keydown", "ctrl+alt+d")
        wait_until(lambda: status(env)["state"] == "listening")
        time.sleep(1.5)  # the daemon commits words meanwhile; while the keys are held none is typed
        assert target.text() == ""
        xdotool("keyup", "ctrl+alt+d")
        wait_until(lambda: target.text() == SPOKEN)
        assert wait_until(lambda: SPOKEN in log_text(session))

        # Escape while listening cancels.
        xdotool("keydown", "ctrl+alt+d")
        wait_until(lambda: status(env)["state"] == "listening")
        xdotool("key", "Escape")
        wait_until(lambda: status(env)["state"] == "idle")
        xdotool("keyup", "ctrl+alt+d")
        time.sleep(1)
        assert target.text() == SPOKEN


def test_without_a_running_app_start_brings_one_up_minimised(folders, bus):
    env = dict(os.environ)
    env.update({"DBUS_SESSION_BUS_ADDRESS": bus, "HOME": folders[0], "XDG_DATA_HOME": folders[1],
                "TMPDIR": folders[0], "LUMARO_SOFTWARE_RENDERING": "1", "LUMARO_E2E_LIVE_TEXT": SPOKEN})
    assert dictate(env, "status").stdout == '{"backend":"x11-xtest","state":"idle"}\n'
    assert dictate(env, "stop").returncode == 1
    with FocusTarget(env=env) as target:
        started = dictate(env, "start", timeout=120)
        try:
            assert started.returncode == 0, started.stderr
            stopped = dictate(env, "stop")
            assert stopped.stdout == SPOKEN + "\n"
            assert target.text() == SPOKEN
        finally:
            # The app is nobody's child here: end it through its bus name's owner.
            owner = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                    "string:diz.uroviridara.zez"], env=env, capture_output=True, text=True)
            if owner.returncode == 0:
                os.kill(int(owner.stdout.split()[-1]), 15)


def test_the_settings_name_the_backend_and_change_the_shortcut(folders, bus):
    from selenium.webdriver.common.by import By

    with dictating_app(folders, bus) as (session, env):
        driver = session.driver
        panel = driver.find_element(By.CSS_SELECTOR, "section[aria-label='Settings Panel'] > button")
        if panel.get_attribute("aria-expanded") != "true":
            panel.click()
        backend = wait_until(lambda: "".join(
            e.text for e in driver.find_elements(By.CSS_SELECTOR, "[data-testid=dictation-backend]")))
        assert backend == "X11 keyboard (XTest)"
        keys = driver.find_element(By.CSS_SELECTOR, "[aria-label='Dictation shortcut keys']")
        keys.send_keys("Ctrl+")
        driver.find_element(By.XPATH, "//form[@aria-label='Dictation shortcut']//button").click()
        alert = "form[aria-label='Dictation shortcut'] [role=alert]"
        assert "is not a shortcut" in wait_until(lambda: "".join(e.text for e in driver.find_elements(By.CSS_SELECTOR, alert)))

        keys.send_keys("Alt+j")
        driver.find_element(By.CSS_SELECTOR, "[aria-label='Dictation shortcut mode'] option[value=hold]").click()
        driver.find_element(By.XPATH, "//form[@aria-label='Dictation shortcut']//button").click()
        try:
            wait_until(lambda: not driver.find_elements(By.CSS_SELECTOR, alert), timeout=10)
        except AssertionError:
            raise AssertionError(driver.find_element(By.CSS_SELECTOR, alert).text) from None
        kept = os.path.join(folders[0], ".config", "diz.uroviridara.zez", "dictation.json")
        with open(kept, encoding="utf-8") as settings:
            assert {k: v for k, v in json.load(settings).items() if k.startswith("shortcut")} == {
                "shortcut": "Ctrl+Alt+j", "shortcutMode": "hold"}
        # And it is grabbed: holding it dictates.
        with FocusTarget(env=env) as target:
            xdotool("keydown", "ctrl+alt+j")
            wait_until(lambda: status(env)["state"] == "listening")
            time.sleep(0.5)
            xdotool("keyup", "ctrl+alt+j")
            try:
                wait_until(lambda: target.text() == SPOKEN)
            except AssertionError:
                raise AssertionError(f"the entry holds {target.text()!r}; {status(env)}") from None
            # Done only once the borrowed keycodes are given back, which the next test needs.
            wait_until(lambda: status(env)["state"] == "idle")


def test_the_faster_switch_is_kept_for_a_dictation(folders, bus):
    from selenium.webdriver.common.by import By

    kept = os.path.join(folders[0], ".config", "diz.uroviridara.zez", "dictation.json")

    def kept_faster():
        try:
            with open(kept, encoding="utf-8") as settings:
                return json.load(settings).get("fasterLessExact")
        except (OSError, ValueError):  # not yet written, or being replaced
            return None

    with dictating_app(folders, bus) as (session, env):
        driver = session.driver
        panel = driver.find_element(By.CSS_SELECTOR, "section[aria-label='Settings Panel'] > button")
        if panel.get_attribute("aria-expanded") != "true":
            panel.click()
        wait_until(lambda: kept_faster() is False)
        driver.find_element(By.CSS_SELECTOR, "[role=switch][aria-label='Faster, slightly less exact']").click()
        wait_until(lambda: kept_faster() is True)


def test_the_typing_switches_press_enter_and_hold_the_words_for_the_stop(folders, bus):
    from selenium.webdriver.common.by import By

    kept = os.path.join(folders[0], ".config", "diz.uroviridara.zez", "dictation.json")

    def kept_switches():
        try:
            with open(kept, encoding="utf-8") as settings:
                saved = json.load(settings)
        except (OSError, ValueError):  # not yet written, or being replaced
            return None
        return saved.get("pressEnter"), saved.get("typeAtStop")

    with dictating_app(folders, bus) as (session, env), FocusTarget(env=env) as target:
        driver = session.driver
        panel = driver.find_element(By.CSS_SELECTOR, "section[aria-label='Settings Panel'] > button")
        if panel.get_attribute("aria-expanded") != "true":
            panel.click()

        def flip(name):
            driver.find_element(By.CSS_SELECTOR, f"[role=switch][aria-label='{name}']").click()

        enter = driver.find_element(By.CSS_SELECTOR, "[role=switch][aria-label='Press Enter after dictation']")
        at_stop = driver.find_element(By.CSS_SELECTOR, "[role=switch][aria-label='Type when dictation stops']")
        assert (enter.get_attribute("aria-checked"), at_stop.get_attribute("aria-checked")) == ("false", "false")
        wait_until(lambda: kept_switches() == (False, False))

        # Off: the words come as they are committed and no Enter follows.
        assert dictate(env, "start").returncode == 0
        wait_until(lambda: target.text() == " ".join(WORDS[:-1]))
        assert dictate(env, "stop").stdout == SPOKEN + "\n"
        assert target.text() == SPOKEN

        # On: nothing while listening, everything at the stop, then Enter.
        flip("Press Enter after dictation")
        flip("Type when dictation stops")
        wait_until(lambda: kept_switches() == (True, True))
        assert dictate(env, "start").returncode == 0
        time.sleep(1.5)  # the daemon commits words meanwhile; none is typed
        assert status(env)["state"] == "listening"
        assert target.text() == SPOKEN
        stopped = dictate(env, "stop")
        assert stopped.returncode == 0, stopped.stderr
        assert stopped.stdout == SPOKEN + "\n"
        wait_until(lambda: target.enters > 0)
        assert target.text() == SPOKEN + " " + SPOKEN
        # Exactly one Enter: the first dictation, long since typed, pressed none.
        assert target.enters == 1
