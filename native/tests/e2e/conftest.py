"""Drives the real app window through WebKit's WebDriver."""
import contextlib
import os
import shutil
import subprocess
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

from processes import end
from x_server import XServer

APP = os.environ.get("LUMARO_APP", "")
E2E_APP = os.environ.get("LUMARO_E2E_APP", "")


def unavailable(reason):
    """Skips for a missing display, bus or service; under CI, which can provide them all, fails."""
    if os.environ.get("CI"):
        pytest.fail(f"{reason} (CI runs every window test: install or start what is missing)")
    pytest.skip(reason)


@pytest.fixture(scope="module", autouse=True)
def x_display():
    """Each module's windows on an X server of their own, so no module sees another's windows,
    grabs or focus, and no two runs share a display."""
    saved = {key: os.environ.get(key) for key in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY")}
    try:
        server = XServer()
        server.start()
    except RuntimeError as error:
        unavailable(str(error))
    for key in saved:
        os.environ.pop(key, None)
    os.environ.update(server.environment({}))
    try:
        yield server.display
    finally:
        server.stop()
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


stop = end


@contextlib.contextmanager
def private_session_bus():
    """The address of a session bus of the test's own, for as long as the block runs."""
    if not shutil.which("dbus-daemon"):
        unavailable("dbus-daemon is not installed")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        address = bus.stdout.readline().strip()
        assert address, "the session bus gave no address"
        yield address
    finally:
        stop(bus)


@pytest.fixture
def bus():
    """A private session bus for the dictation tests, which drive the app and a focused entry."""
    from focus_target import FOCUS_ENTRY

    if not E2E_APP:
        pytest.skip("LUMARO_E2E_APP is not set (run through ctest)")
    if not os.access(FOCUS_ENTRY, os.X_OK):
        pytest.skip(f"{FOCUS_ENTRY} is not built")
    with private_session_bus() as address:
        yield address


def app_environment(home, data_home, path_prefix=None):
    env = dict(os.environ)
    if path_prefix:
        env["PATH"] = path_prefix + os.pathsep + env.get("PATH", "")
    env["HOME"] = home
    env["XDG_DATA_HOME"] = data_home
    env["TMPDIR"] = home
    # Asked for, software drawing goes unannounced, so standard error holds only what a test expects.
    env["LUMARO_SOFTWARE_RENDERING"] = "1"
    return env


class AppSession:
    """One run of the app under WebDriver, with its own HOME and data folder."""

    def __init__(self, binary, home, data_home, path_prefix=None):
        self.home = home
        self.data_home = data_home
        options = Options()
        options.binary_location = binary
        options.add_argument("--automation")
        options.set_capability("browserName", "lumaro-voice")
        saved = dict(os.environ)
        # WebKitWebDriver starts the app with its own environment.
        os.environ.update(app_environment(home, data_home, path_prefix))
        try:
            self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.driver.set_script_timeout(60)

    def call(self, name, args=None):
        """Invokes a command; returns ("ok", value) or ("err", typeof, message)."""
        return self.driver.execute_async_script(
            """
            const [name, args, done] = arguments;
            window.__LUMARO_BRIDGE__.invoke(name, args === null ? undefined : args).then(
              (value) => done(['ok', value]),
              (error) => done(['err', typeof error, error]));
            """,
            name,
            args,
        )

    def fetch(self, path):
        return self.driver.execute_async_script(
            """
            const [path, done] = arguments;
            fetch(path).then((r) => r.text().then((t) => done([r.status, r.headers.get('content-type'), t])),
                             (e) => done([0, '', String(e)]));
            """,
            path,
        )

    def quit(self):
        try:
            self.driver.quit()
        except Exception:  # the window may already be closed by the test
            pass


@pytest.fixture
def folders():
    root = tempfile.mkdtemp(prefix="lumaro-e2e-")
    home = os.path.join(root, "home")
    data_home = os.path.join(root, "data")
    os.makedirs(home)
    # The page asks before a recording whose model is not on disk; the daemon here is a
    # fake, so stand-ins for the default model and its vocabulary are enough.
    models = os.path.join(home, ".cache", "whisper")
    os.makedirs(models)
    for name in ("base.pt", "multilingual.tiktoken"):
        with open(os.path.join(models, name), "w") as stand_in:
            stand_in.write("stand-in")
    yield home, data_home
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def session(folders):
    if not E2E_APP:
        pytest.skip("LUMARO_E2E_APP is not set (run through ctest)")
    app = AppSession(E2E_APP, *folders)
    yield app
    app.quit()


def run_app(binary, env, args=(), timeout=20):
    return subprocess.run([binary, *args], env=env, capture_output=True, text=True, timeout=timeout)
