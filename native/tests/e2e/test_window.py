"""The app's window, page hosting and command bridge, end to end."""
import os
import re
import subprocess
import time

import pytest
from Xlib import X, display, protocol

from conftest import APP, E2E_APP, AppSession, app_environment, run_app


def test_entry_page_is_served_from_the_apps_own_origin(session):
    assert session.driver.current_url == "lumaro://localhost/index.html"
    assert session.driver.title == "Lumaro Rorev"
    status, media_type, body = session.fetch("/")
    assert (status, media_type) == (200, "text/html")
    assert "<html" in body


def test_assets_come_back_with_their_media_types(session):
    scripts = session.driver.execute_script(
        "return [...document.querySelectorAll('script[src]')].map((s) => new URL(s.src).pathname)")
    styles = session.driver.execute_script(
        "return [...document.querySelectorAll('link[rel=stylesheet]')].map((s) => new URL(s.href).pathname)")
    assert scripts and styles
    status, media_type, body = session.fetch(scripts[0])
    assert (status, media_type) == (200, "text/javascript")
    assert len(body) > 1000
    assert session.fetch(styles[0])[:2] == [200, "text/css"]


def test_unknown_paths_give_the_entry_page(session):
    entry = session.fetch("/index.html")
    assert session.fetch("/settings") == entry
    assert session.fetch("/no/such/file.js") == entry


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("nope", {}, ["err", "string", "Command nope not found"]),
        ("get_whisper_dir", {}, ["err", "string", "Command get_whisper_dir not found"]),
        ("Speak_Text", {}, ["err", "string", "Command Speak_Text not found"]),
        (
            "speak_text",
            {"text": "hi", "language": "en", "gender": "male", "rate": "1.0"},
            ["err", "string",
             'invalid args `rate` for command `speak_text`: invalid type: string "1.0", expected f64'],
        ),
        (
            "start_native_recording",
            {"deviceIndex": 3},
            ["err", "string", "invalid args `deviceIndex` for command `start_native_recording`: "
                              "invalid type: integer `3`, expected a string"],
        ),
        (
            "transcribe_audio_base64",
            {"audioBase64": "", "modelName": "base", "language": "en"},
            ["err", "string", "invalid args `task` for command `transcribe_audio_base64`: "
                              "command transcribe_audio_base64 missing required key task"],
        ),
        ("list_audio_devices", None, ["ok", '{"devices": [{"index": 0, "name": "Test Microphone"}]}\n']),
        ("speak_text", {"text": "", "language": "en", "gender": "female", "rate": 1}, ["ok", None]),
        ("start_native_recording", {"deviceIndex": "default"}, ["ok", "Recording started"]),
    ],
)
def test_bridge_resolves_and_rejects_with_exact_texts(session, name, args, expected):
    assert session.call(name, args) == expected


def test_commands_reach_the_native_side(session):
    assert session.call("get_model_folder_path", {}) == ["ok", os.path.join(session.home, ".cache", "whisper")]
    status, value = session.call("transcribe_local_file", {
        "filePath": "/tmp/a.wav", "modelName": "tiny", "language": "auto", "task": "transcribe", "extra": [1]})
    assert status == "ok"
    assert '\\"audio_path\\":\\"/tmp/a.wav\\"' in value
    kind = session.driver.execute_async_script(
        "const done = arguments[0]; window.__LUMARO_BRIDGE__.invoke('check_tts_availability', {})"
        ".then((v) => done(typeof v), (e) => done('failed: ' + e));")
    assert kind == "boolean"


def test_large_texts_arrive_whole_whatever_their_characters(session):
    # Large texts are taken out of the message in pieces; a surrogate pair
    # sits exactly where a piece would end.
    result = session.driver.execute_async_script(
        r"""
        const done = arguments[0];
        const piece = 1 << 20;
        const path = 'a'.repeat(piece - 1) + '\u{1F600}' + '\u00e9'.repeat(piece) + '\u{1F3A4}z';
        window.__LUMARO_BRIDGE__.invoke('transcribe_local_file',
          {filePath: path, modelName: 'tiny', language: 'en', task: 'transcribe'}).then(
          (reply) => done(JSON.parse(JSON.parse(reply).text).audio_path === path),
          (error) => done('failed: ' + error));
        """)
    assert result is True


def test_window_answers_while_a_command_runs(session):
    session.driver.execute_script(
        """
        window.__order = [];
        const bridge = window.__LUMARO_BRIDGE__;
        const transcribe = (path) => bridge.invoke('transcribe_local_file',
          {filePath: path, modelName: 'tiny', language: 'en', task: 'transcribe'});
        transcribe('/tmp/slow.wav').then(() => window.__order.push('slow'));
        transcribe('/tmp/after-slow.wav').then(() => window.__order.push('after slow'));
        bridge.invoke('get_model_folder_path', {}).then(() => window.__order.push('query'));
        bridge.invoke('list_audio_devices', {}).then(() => window.__order.push('devices'));
        bridge.invoke('start_native_recording', {deviceIndex: 'default'}).then(() => window.__order.push('record'));
        """)
    # WebDriver is served by the window's main loop: had the command held it,
    # these would only be answered once the three-second command was over.
    for _ in range(10):
        assert session.driver.title == "Lumaro Rorev"
    order = session.driver.execute_async_script(
        """
        const done = arguments[0];
        const check = () => window.__order.length === 5 ? done(window.__order) : setTimeout(check, 50);
        check();
        """)
    # Queries and recording have lanes of their own and answer while the
    # transcription runs; transcriptions keep their order on theirs.
    assert order[-2:] == ["slow", "after slow"]
    assert sorted(order[:3]) == ["devices", "query", "record"]


def test_local_storage_persists_across_runs(folders):
    if not E2E_APP:
        pytest.skip("LUMARO_E2E_APP is not set (run through ctest)")
    first = AppSession(E2E_APP, *folders)
    try:
        first.driver.execute_script("localStorage.setItem('e2e_key', 'kept')")
        time.sleep(2)  # WebKit writes local storage in batches
    finally:
        first.quit()
    assert os.path.isdir(os.path.join(folders[1], "diz.uroviridara.zez"))
    second = AppSession(E2E_APP, *folders)
    try:
        assert second.driver.execute_script("return localStorage.getItem('e2e_key')") == "kept"
    finally:
        second.quit()


def find_window(dpy, title, timeout=20):
    deadline = time.time() + timeout
    while True:
        for window in dpy.screen().root.query_tree().children:
            try:
                if window.get_wm_name() == title:
                    return window
            except Exception:  # a window that vanished while we looked
                continue
        if time.time() >= deadline:
            return None
        time.sleep(0.2)


def send_close_request(dpy, window):
    """What a window manager sends when the user presses the close button."""
    protocols = dpy.intern_atom("WM_PROTOCOLS")
    delete = dpy.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    dpy.flush()


def test_window_size_title_and_close_button(folders):
    if not APP:
        pytest.skip("LUMARO_APP is not set (run through ctest)")
    env = app_environment(*folders)
    process = subprocess.Popen([APP], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        dpy = display.Display()
        window = find_window(dpy, "Lumaro Rorev")
        assert window is not None, "no window titled Lumaro Rorev"
        geometry = window.get_geometry()
        assert (geometry.width, geometry.height) == (1280, 820)
        hints = window.get_wm_normal_hints()
        assert not (hints.flags & 16 and hints.min_width > 0)  # no minimum size set
        send_close_request(dpy, window)
        assert process.wait(timeout=20) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def process_is_running(pid):
    """False once the process has gone or is only a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_closing_during_a_command_exits_at_once_and_ends_the_daemon(session):
    session.driver.execute_script(
        "window.__LUMARO_BRIDGE__.invoke('transcribe_local_file',"
        " {filePath: '/tmp/slow.wav', modelName: 'tiny', language: 'en', task: 'transcribe'})")
    pid_file = os.path.join(session.home, "daemon.pid")
    deadline = time.time() + 10
    while time.time() < deadline and not os.path.exists(pid_file):
        time.sleep(0.05)
    time.sleep(0.3)  # the daemon is working on the slow request now
    with open(pid_file) as f:
        daemon_pid = int(f.read())
    assert process_is_running(daemon_pid)
    dpy = display.Display()
    window = find_window(dpy, "Lumaro Rorev")
    send_close_request(dpy, window)
    # The app is gone at once, without waiting for the command to finish.
    deadline = time.time() + 10
    while time.time() < deadline and find_window(dpy, "Lumaro Rorev", timeout=0) is not None:
        time.sleep(0.05)
    assert find_window(dpy, "Lumaro Rorev", timeout=0) is None
    closed = time.time()
    # Nothing outlives the app: the daemon, still inside its three-second
    # request, is ended within a second.
    while time.time() < closed + 1 and process_is_running(daemon_pid):
        time.sleep(0.05)
    assert not process_is_running(daemon_pid)
    assert not os.path.exists(os.path.join(session.home, "daemon-saw-end-of-input"))


def test_data_folder_that_cannot_be_made_stops_start_up(folders):
    if not APP:
        pytest.skip("LUMARO_APP is not set (run through ctest)")
    home, data_home = folders
    with open(data_home, "w") as blocker:
        blocker.write("a file where the folder should be")
    result = run_app(APP, app_environment(home, data_home))
    assert result.returncode == 101
    assert result.stderr.startswith("Failed to setup app: ")


def test_no_display_is_a_start_up_failure(folders):
    if not APP:
        pytest.skip("LUMARO_APP is not set (run through ctest)")
    env = app_environment(*folders)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    result = run_app(APP, env)
    assert result.returncode == 101
    assert "display" in result.stderr


def test_missing_model_resource_is_reported_and_start_up_goes_on(folders):
    if not APP:
        pytest.skip("LUMARO_APP is not set (run through ctest)")
    resource = os.path.join(os.path.dirname(APP), "resources", "tiny.pt")
    if os.path.exists(resource):
        pytest.skip("this build has the bundled model")
    process = subprocess.Popen([APP], env=app_environment(*folders), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        assert find_window(display.Display(), "Lumaro Rorev") is not None
        time.sleep(1)  # the setup step runs right after the window is made
    finally:
        process.kill()
        _, stderr = process.communicate()
    assert f'Bundled tiny.pt resource not found at "{resource}"' in stderr


def test_arguments_other_than_automation_are_refused(folders):
    if not APP:
        pytest.skip("LUMARO_APP is not set (run through ctest)")
    result = run_app(APP, app_environment(*folders), ["--bogus"])
    assert result.returncode == 2


@pytest.mark.parametrize(
    "spd_say_status, espeak_status, expected",
    [
        (0, 0, {"ok": True, "message": ""}),
        (1, 4, {"ok": False, "message": "espeak exited with status 4"}),
    ],
)
def test_the_page_hears_when_speech_has_ended(folders, spd_say_status, espeak_status, expected):
    if not E2E_APP:
        pytest.skip("LUMARO_E2E_APP is not set (run through ctest)")
    fake_bin = os.path.join(folders[0], "bin")
    os.makedirs(fake_bin)
    for name, status in (("spd-say", spd_say_status), ("espeak", espeak_status)):
        path = os.path.join(fake_bin, name)
        with open(path, "w") as fake:
            fake.write(f"#!/bin/sh\nsleep 0.3\nexit {status}\n")
        os.chmod(path, 0o755)
    app = AppSession(E2E_APP, *folders, path_prefix=fake_bin)
    try:
        detail = app.driver.execute_async_script(
            """
            const done = arguments[0];
            window.addEventListener('lumaro:speech-ended', (event) => done(event.detail), {once: true});
            window.__LUMARO_BRIDGE__.invoke('speak_text', {text: 'hello', language: 'en', gender: 'male', rate: 1});
            """)
    finally:
        app.quit()
    assert detail == expected
