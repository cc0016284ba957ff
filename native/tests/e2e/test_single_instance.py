"""One window per user: later launches hand their files to the running
window over a private session bus, and exit."""
import os
import subprocess
import time

import pytest

from conftest import E2E_APP, app_environment, private_session_bus, run_app, stop
from gtk_dialogs import wait_for_window


@pytest.fixture
def desktop(folders):
    """A private session bus and the environment of an app on it."""
    if not E2E_APP:
        pytest.skip("LUMARO_E2E_APP is not set (run through ctest)")
    with private_session_bus() as address:
        env = app_environment(*folders)
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        env["LUMARO_E2E_REQUEST_LOG"] = request_log(folders[0])
        yield env


def request_log(home):
    return os.path.join(home, "daemon-requests.log")


def requested_paths(home):
    try:
        with open(request_log(home), encoding="utf-8") as log:
            return log.read().splitlines()
    except FileNotFoundError:
        return []


def wait_for_requests(home, count, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        paths = requested_paths(home)
        if len(paths) >= count:
            return paths
        time.sleep(0.2)
    return requested_paths(home)


def make_audio(folder, name):
    path = os.path.join(folder, name)
    with open(path, "wb") as audio:
        audio.write(b"RIFF")
    return path


def test_a_second_launch_hands_its_files_to_the_first_window_and_exits(desktop, folders):
    home = folders[0]
    first_file = make_audio(home, "first talk.wav")
    first = subprocess.Popen([E2E_APP, first_file], env=desktop, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    try:
        wait_for_window("Lumaro Rorev", timeout=90)  # a loaded machine can be slow to show it
        # Files on the first launch's own command line wait for the page.
        assert wait_for_requests(home, 1) == [first_file]

        second_file = make_audio(home, "second.mp3")
        third_file = make_audio(home, "third.ogg")
        # Relative names are the second launch's, from its own working folder.
        second = subprocess.run([E2E_APP, "second.mp3", third_file], env=desktop, cwd=home,
                                capture_output=True, text=True, timeout=30)
        assert second.returncode == 0, second.stderr
        assert wait_for_requests(home, 3) == [first_file, second_file, third_file]

        # A launch with no files only brings the window forward.
        assert run_app(E2E_APP, desktop).returncode == 0
        assert first.poll() is None, "the first window has gone"
        time.sleep(1)
        assert len(requested_paths(home)) == 3
    finally:
        stop(first)


def test_without_a_session_bus_every_launch_is_a_window_of_its_own(folders):
    if not E2E_APP:
        pytest.skip("LUMARO_E2E_APP is not set (run through ctest)")
    env = app_environment(*folders)
    # Nowhere to reach: GLib then runs the app on its own.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(folders[0], "no-bus")
    env["LUMARO_E2E_REQUEST_LOG"] = request_log(folders[0])
    audio = make_audio(folders[0], "talk.wav")
    app = subprocess.Popen([E2E_APP, audio], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # Generous: beside the other window tests a loaded machine has taken over 30 s.
        try:
            wait_for_window("Lumaro Rorev", timeout=90)
        except AssertionError:
            stop(app)
            raise AssertionError(f"no window; the app said: {app.stderr.read()[-800:]}") from None
        assert wait_for_requests(folders[0], 1) == [audio]
    finally:
        stop(app)

