"""The main flows in the real window with the keyboard alone.

Keys go to whatever has focus, as a user's would; after each step the test
reads which control holds focus, by the name a screen reader would give it.
"""
import subprocess
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

# What document.activeElement is, as the user meets it: its accessible name
# (aria-label, else the texts aria-labelledby points at, else its own text),
# its role and the dialog or menu it sits in.
FOCUSED = """
const el = document.activeElement;
if (!el || el === document.body) return null;
const label = el.getAttribute('aria-label');
const by = el.getAttribute('aria-labelledby');
const name = label ? label
  : by ? by.split(/\\s+/).map((id) => document.getElementById(id).textContent.trim()).join(' ')
  : el.textContent.trim();
const inside = (selector) => el.closest(selector)?.getAttribute('aria-label') ?? null;
return {name, role: el.getAttribute('role') ?? el.tagName.toLowerCase(),
        dialog: inside('[role=dialog]'), menu: inside('[role=menu]'),
        shown: el.getClientRects().length > 0};
"""

GUIDE = "\U0001F4D6 Lumaro Rorev System Guide"
RECORDING = "Recording audio from microphone (Native System Capture)..."
RECORDED = "Native voice transcription complete."


def focused(driver):
    return driver.execute_script(FOCUSED)


def focused_name(driver):
    element = focused(driver)
    return element and element["name"]


def press(driver, *keys, ctrl=False, shift=False):
    actions = ActionChains(driver)
    modifiers = ([Keys.CONTROL] if ctrl else []) + ([Keys.SHIFT] if shift else [])
    for key in modifiers:
        actions.key_down(key)
    actions.send_keys(*keys)
    for key in reversed(modifiers):
        actions.key_up(key)
    actions.perform()


def wait_for(driver, script, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for: {script}")


def status(driver):
    return driver.execute_script("return document.querySelector('[data-testid=status-text]')?.textContent ?? null")


def wait_status(driver, text):
    wait_for(driver, f"return document.querySelector('[data-testid=status-text]')?.textContent === {text!r}")


def open_dialogs(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('[role=dialog][aria-modal=true]')].map((d) => d.getAttribute('aria-label'))")


def tab_to(driver, name, limit=60):
    """Tabs forward until the control called `name` has focus."""
    for _ in range(limit):
        press(driver, Keys.TAB)
        if focused_name(driver) == name:
            return
    raise AssertionError(f"Tab never reached {name!r}")


@pytest.fixture
def page(session):
    driver = session.driver
    wait_for(driver, "return document.querySelector('[data-testid=status-text]')?.textContent === 'Audio device scan complete.'")
    return driver


def test_tab_reaches_every_main_control_and_each_one_is_named(page):
    seen = []
    for _ in range(80):
        press(page, Keys.TAB)
        element = focused(page)
        assert element is not None, f"focus fell to the page after {[e['name'] for e in seen]}"
        if seen and element == seen[0]:
            break
        seen.append(element)
    else:
        raise AssertionError("Tab never came back round to the first control")
    for element in seen:
        assert element["name"], f"a focusable {element['role']} has no name"
        assert element["shown"], f"{element['name']!r} takes focus but cannot be seen"
    names = [e["name"] for e in seen]
    for control in ["System Guide", "Credits", "Support Project", "Toggle theme", "Open Audio", "Record",
                    "Copy to Clipboard", "Clear Text", "Model: BASE", "Manage Offline Models Folder",
                    "Set current model as default", "Language: English", "Task: Transcribe", "Transcription log",
                    "Copy Transcription", "Delete/Clear Transcript", "Word Wrap"]:
        assert control in names
    # Shift+Tab walks the same ring backwards, from the first control round to it.
    for expected in reversed(names):
        press(page, Keys.TAB, shift=True)
        assert focused_name(page) == expected


@pytest.mark.parametrize("opener, dialog, close", [
    ("System Guide", GUIDE, Keys.ESCAPE),
    ("Credits", "\U0001F468\u200d\U0001F4BB Developer & Credits", Keys.ESCAPE),
    ("Manage Offline Models Folder", "Whisper Models Manager", Keys.ESCAPE),
    ("System Guide", GUIDE, Keys.ENTER),  # the dialog's Close button, which has focus
])
def test_a_dialog_takes_focus_keeps_tab_inside_and_gives_focus_back(page, opener, dialog, close):
    tab_to(page, opener)
    press(page, Keys.ENTER)
    wait_for(page, "return document.querySelector('[role=dialog][aria-modal=true]') !== null")
    assert open_dialogs(page) == [dialog]
    assert focused(page)["dialog"] == dialog
    for keys in [Keys.TAB] * 6 + [Keys.SHIFT + Keys.TAB] * 3:
        press(page, keys)
        assert focused(page)["dialog"] == dialog
    if close == Keys.ENTER:
        tab_to(page, "Close")
    press(page, close)
    wait_for(page, "return document.querySelector('[role=dialog][aria-modal=true]') === null")
    assert focused_name(page) == opener


@pytest.mark.parametrize("trigger, menu, opening, first, moves, chosen, after", [
    # The arrows open a menu on the chosen item and move from there.
    ("Model: BASE", "Select Model", Keys.ARROW_DOWN, "Base", [Keys.ARROW_DOWN], "Base English",
     "Model: BASE.EN"),
    ("Model: BASE", "Select Model", Keys.ENTER, "Base", [Keys.END, Keys.ARROW_DOWN], "Tiny (fastest)",
     "Model: TINY"),
    ("Language: English", "Language", Keys.SPACE, "English", [Keys.HOME, Keys.ARROW_UP], "Marathi",
     "Language: Marathi"),
    ("Task: Transcribe", "Task", Keys.ARROW_UP, "Transcribe", [Keys.ARROW_DOWN], "Translate to EN",
     "Task: Translate"),
])
def test_a_menu_answers_the_arrows_and_enter(page, trigger, menu, opening, first, moves, chosen, after):
    tab_to(page, trigger)
    press(page, opening)
    element = focused(page)
    assert (element["menu"], element["role"], element["name"]) == (menu, "menuitemradio", first)
    for key in moves:
        press(page, key)
    assert focused_name(page) == chosen
    press(page, Keys.ENTER)
    wait_for(page, "return document.querySelector('[role=menu]') === null")
    assert focused_name(page) == after


@pytest.mark.parametrize("closing", [Keys.ESCAPE, Keys.TAB])
def test_a_menu_closes_without_choosing(page, closing):
    tab_to(page, "Language: English")
    press(page, Keys.ENTER)
    press(page, Keys.ARROW_DOWN)
    assert focused(page)["menu"] == "Language"
    press(page, closing)
    wait_for(page, "return document.querySelector('[role=menu]') === null")
    # Tab too closes the menu first, giving focus back to its button.
    assert focused_name(page) == "Language: English"
    assert page.execute_script("return document.querySelector('[aria-haspopup=menu][aria-expanded=true]')") is None


def clipboard_text():
    """What another program gets when it pastes."""
    return subprocess.run(
        ["/usr/bin/python3", "-c",
         "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk;"
         "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')"],
        capture_output=True, text=True, timeout=30, check=True).stdout


def test_shortcuts_record_copy_and_open_the_guide_from_the_editor(page):
    tab_to(page, "Transcription log")
    press(page, "r", ctrl=True)
    wait_status(page, RECORDING)
    assert "Stop" in page.execute_script("return document.querySelector('[data-testid=toolbar-record]').textContent")
    assert focused_name(page) == "Transcription log"

    press(page, "r", ctrl=True)
    wait_status(page, RECORDED)
    transcript = page.execute_script("return document.getElementById('transcription-textarea').value")
    # The fake daemon answers with the request it was sent: the recording's file.
    assert "talvik_native_mic.wav" in transcript
    assert focused_name(page) == "Transcription log"

    press(page, "c", ctrl=True, shift=True)
    wait_status(page, "Copied transcription text to clipboard.")
    assert clipboard_text() == transcript

    press(page, Keys.F1)
    wait_for(page, "return document.querySelector('[role=dialog][aria-modal=true]') !== null")
    assert open_dialogs(page) == [GUIDE]
    assert focused(page)["dialog"] == GUIDE
    # The page's shortcuts wait while a dialog is open.
    press(page, "r", ctrl=True)
    assert status(page) == "Copied transcription text to clipboard."
    press(page, Keys.ESCAPE)
    wait_for(page, "return document.querySelector('[role=dialog][aria-modal=true]') === null")
    assert focused_name(page) == "Transcription log"


def test_a_recording_started_from_the_record_button_stops_with_the_same_key(page):
    tab_to(page, "Record")
    press(page, Keys.ENTER)
    wait_status(page, RECORDING)
    # The button under focus turns into Stop; focus stays on it.
    assert focused(page)["name"].startswith("Stop")
    press(page, Keys.SPACE)
    wait_status(page, RECORDED)
    assert focused_name(page) == "Record"
