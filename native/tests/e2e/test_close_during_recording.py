"""Closing the window while a recording runs asks first: stop and transcribe, discard, or keep recording."""
import time

import pytest
from Xlib import display
from selenium.webdriver.common.by import By

from gtk_dialogs import focus, wait_for_window, xdotool
from processes import window_processes
from test_keyboard import wait_for
from test_window import find_window, process_is_running, send_close_request

QUESTION = "Recording in progress"
RECORD = "[data-testid=toolbar-record]"
SCANNED = "Audio device scan complete."
RECORDED = "Native voice transcription complete."


def record_button(driver):
    return driver.execute_script(f"return document.querySelector('{RECORD}').textContent")


@pytest.fixture
def recording(session):
    """A session whose page is recording (through the fake recorder), and the X display."""
    driver = session.driver
    wait_for(driver, f"return document.querySelector('[data-testid=status-text]')?.textContent === {SCANNED!r}")
    driver.find_element(By.CSS_SELECTOR, RECORD).click()
    wait_for(driver, f"return document.querySelector('{RECORD}').textContent.includes('Stop')")
    dpy = display.Display()
    window = find_window(dpy, "Lumaro Rorev")
    assert window is not None
    return session, dpy, window


def ask(dpy, window):
    send_close_request(dpy, window)
    question = wait_for_window(QUESTION)
    focus(question)
    return question


def question_gone(timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not xdotool_search(QUESTION):
            return True
        time.sleep(0.1)
    return False


def xdotool_search(title):
    try:
        return xdotool("search", "--onlyvisible", "--name", f"^{title}$").split()
    except Exception:  # xdotool exits 1 when nothing matches
        return []


def test_keep_recording_leaves_everything_as_it_was(recording):
    session, dpy, window = recording
    ask(dpy, window)
    xdotool("key", "alt+k")
    assert question_gone()
    time.sleep(0.5)
    assert "Stop" in record_button(session.driver)
    # Escape is a no too; asked again, the question comes back.
    ask(dpy, window)
    xdotool("key", "Escape")
    assert question_gone()
    assert "Stop" in record_button(session.driver)


def test_stop_and_transcribe_keeps_the_window_and_lands_the_take(recording):
    session, dpy, window = recording
    ask(dpy, window)
    # The default answer: Enter.
    xdotool("key", "Return")
    assert question_gone()
    driver = session.driver
    wait_for(driver, f"return document.querySelector('[data-testid=status-text]')?.textContent === {RECORDED!r}")
    assert "Record" in record_button(driver) and "Stop" not in record_button(driver)
    # The fake daemon answers with the request it was sent: the recording's file.
    assert "talvik_native_mic.wav" in driver.find_element(By.ID, "transcription-textarea").get_property("value")
    assert find_window(dpy, "Lumaro Rorev", timeout=0) is not None
    # With nothing recording, the close button closes at once.
    app = window_processes(session)["app"]
    send_close_request(dpy, window)
    deadline = time.time() + 10
    while time.time() < deadline and process_is_running(app):
        time.sleep(0.05)
    assert not process_is_running(app)


def test_discard_closes_the_app(recording):
    session, dpy, window = recording
    app = window_processes(session)["app"]
    ask(dpy, window)
    xdotool("key", "alt+d")
    deadline = time.time() + 10
    while time.time() < deadline and process_is_running(app):
        time.sleep(0.05)
    assert not process_is_running(app)
