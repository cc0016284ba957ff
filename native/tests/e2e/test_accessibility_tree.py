"""The real window as a screen reader meets it: its accessibility tree read over
AT-SPI, on a private session bus with its own accessibility bus."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import E2E_APP, app_environment, stop, unavailable

WALKER = Path(__file__).with_name("atspi_tree.py")
SYSTEM_PYTHON = "/usr/bin/python3"
READY = 'Ready. Select an audio file or click "Start Recording" to transcribe speech.'
# The status the page shows once its start-up is over.
SCANNED = "Audio device scan complete."


def missing_prerequisite():
    if not E2E_APP:
        return "LUMARO_E2E_APP is not set (run through ctest)"
    if not shutil.which("dbus-daemon"):
        return "dbus-daemon is not installed"
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        return "at-spi2-core is not installed"
    if subprocess.run([SYSTEM_PYTHON, "-c", "import pyatspi"], capture_output=True).returncode != 0:
        return "python3-pyatspi is not installed"
    return None


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """The window's tree once its page is in, read from a separate process."""
    reason = missing_prerequisite()
    if reason:
        unavailable(reason)
    root = tmp_path_factory.mktemp("atspi")
    (root / "home").mkdir()
    # The session bus starts the accessibility bus and its registry on demand,
    # when the app's toolkit first asks for them.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    app = None
    try:
        address = bus.stdout.readline().strip()
        assert address, "the session bus gave no address"
        env = app_environment(str(root / "home"), str(root / "data"))
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        # Either would switch the toolkit's bridge to the bus off.
        env.pop("NO_AT_BRIDGE", None)
        env.pop("GTK_A11Y", None)
        app = subprocess.Popen([E2E_APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        walked = subprocess.run([SYSTEM_PYTHON, str(WALKER), "Lumaro Rorev", "status bar", SCANNED, "90"],
                                env=env, capture_output=True, text=True, timeout=180)
        assert walked.returncode == 0, walked.stderr
        nodes = json.loads(walked.stdout)
        assert nodes, ("the window's page did not appear on the private accessibility bus within 90 s; "
                       "app stderr: " + app_stderr(app))
    finally:
        if app is not None:
            stop(app)
        stop(bus)
    return nodes


def app_stderr(app):
    app.kill()
    try:
        return app.communicate(timeout=5)[1][-500:]
    except Exception:  # the output is only a hint for the skip message
        return ""


def find(nodes, role, name):
    return [n for n in nodes if n["role"] == role and n["name"] == name]


def test_the_page_is_reached_through_the_window(tree):
    assert tree, "the window never showed its page on the accessibility bus"
    assert (tree[0]["role"], tree[0]["name"]) == ("frame", "Lumaro Rorev")
    documents = [n for n in tree if n["role"] == "document web"]
    assert len(documents) == 1
    assert documents[0]["name"] == "Lumaro Rorev"


@pytest.mark.parametrize("role, name", [
    ("push button", "Open Audio"),
    ("push button", "Record"),
    ("push button", "Copy to Clipboard"),
    ("push button", "Clear Text"),
    ("push button", "Manage Offline Models Folder"),
    ("push button", "System Guide"),
    ("push button", "Credits"),
    ("push button", "Toggle theme"),
    ("push button", "Copy Transcription"),
    ("push button", "Delete/Clear Transcript"),
    ("toggle button", "Set current model as default"),
    ("toggle button", "Word Wrap"),
    # WebKit gives a button that opens a menu the role of a combo box.
    ("combo box", "Read Aloud Options"),
    ("combo box", "Model: BASE"),
    ("combo box", "Language: English"),
    ("combo box", "Task: Transcribe"),
])
def test_the_main_controls_are_there_with_their_names_and_roles(tree, role, name):
    found = find(tree, role, name)
    assert found, f"no {role} named {name!r}; the controls are {sorted((n['role'], n['name']) for n in tree if 'focusable' in n['states'])}"
    assert "focusable" in found[0]["states"]


def test_the_selectors_are_labelled_by_their_visible_labels(tree):
    labels = {n["name"]: n["labelled_by"] for n in tree if n["role"] == "combo box"}
    assert labels["Model: BASE"] == ["Model:"]
    assert labels["Language: English"] == ["Language:"]
    assert labels["Task: Transcribe"] == ["Task:"]


def test_the_editor_is_a_labelled_multi_line_entry(tree):
    # WebKit hands on the label as drawn, in capitals.
    editors = [n for n in tree if n["role"] == "entry" and n["name"].casefold() == "transcription log"]
    assert len(editors) == 1
    editor = editors[0]
    assert [label.casefold() for label in editor["labelled_by"]] == ["transcription log"]
    assert {"editable", "multi line", "focusable"} <= set(editor["states"])
    assert editor["text"] == READY


def test_the_status_line_is_a_live_region_whose_text_is_read(tree):
    texts = [n["text"] for n in tree if n["role"] == "status bar"]
    assert SCANNED in texts, texts
    # The error region beside it is there, empty, ready to speak up.
    assert [n for n in tree if n["role"] == "notification"]
