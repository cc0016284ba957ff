"""Timed text through the whole app: a file transcribed by the fake daemon
(the members of its request after the path are 1.5 s segments), the log shown with timestamps,
and an SRT export through the real GTK save dialog, read back."""
import os
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from gtk_dialogs import cancel, focus, wait_for_window, xdotool
from test_keyboard import status, wait_for, wait_status

TIMED_LINES = """
return [...document.querySelectorAll('ol[aria-label="Timed transcription"] button')].map((b) => b.textContent);
"""
SELECTED = """
const el = document.getElementById('transcription-textarea');
return el.value.slice(el.selectionStart, el.selectionEnd);
"""


def ctrl_s(driver):
    ActionChains(driver).key_down(Keys.CONTROL).send_keys("s").key_up(Keys.CONTROL).perform()


def start_export(driver):
    """Ctrl+S, then Export… in the page's dialog with its defaults (SRT, the last transcription)."""
    ctrl_s(driver)
    wait_for(driver, "return document.querySelector('[role=dialog][aria-label=\"Export Transcription\"]') !== null")
    export = [b for b in driver.find_elements(By.CSS_SELECTOR, "[role=dialog] button") if b.text == "Export…"]
    assert len(export) == 1
    export[0].click()


def test_a_transcribed_file_is_shown_timed_and_exported_as_srt(session):
    driver = session.driver
    wait_status(driver, "Audio device scan complete.")
    audio = os.path.join(session.home, "talk.wav")
    with open(audio, "wb") as file:
        file.write(b"RIFF\x24\x00\x00\x00WAVEfmt ")
    # As a drop or "Open With" hands it over: by path, into the page's file queue.
    driver.execute_script(
        "window.dispatchEvent(new CustomEvent('lumaro:open-files', {detail: {paths: [arguments[0]]}}))", audio)
    wait_status(driver, "Successfully transcribed: talk.wav")

    members = ['"language":"en"', '"model_name":"base"', '"task":"transcribe"']
    driver.find_element(By.CSS_SELECTOR, "[role=switch][aria-label=Timestamps]").click()
    assert driver.execute_script(TIMED_LINES) == [
        f"[00:00:01.500 \u2192 00:00:03.000] {members[0]}",
        f"[00:00:03.000 \u2192 00:00:04.500] {members[1]}",
        f"[00:00:04.500 \u2192 00:00:06.000] {members[2]}",
    ]
    driver.find_elements(By.CSS_SELECTOR, 'ol[aria-label="Timed transcription"] button')[1].click()
    assert driver.execute_script(SELECTED) == members[1]

    # Cancelled in the save dialog: nothing written, nothing reported.
    before = status(driver)
    start_export(driver)
    cancel("Save")
    wait_for(driver, "return document.querySelector('[role=dialog]') === null")
    time.sleep(0.5)
    assert status(driver) == before
    assert not [name for name in os.listdir(session.home) if name.endswith(".srt")]

    # Saved: only the folder is typed in front of the suggested name.
    exports = os.path.join(session.home, "exports")
    os.makedirs(exports)
    start_export(driver)
    window = wait_for_window("Save")
    focus(window)
    xdotool("key", "Home")
    xdotool("type", "--delay", "10", exports + "/")
    xdotool("key", "Return")
    target = os.path.join(exports, "talk.srt")
    wait_status(driver, f"Exported to {target}")
    with open(target, encoding="utf-8") as saved:
        assert saved.read() == (f"1\n00:00:01,500 --> 00:00:03,000\n{members[0]}\n\n"
                                f"2\n00:00:03,000 --> 00:00:04,500\n{members[1]}\n\n"
                                f"3\n00:00:04,500 --> 00:00:06,000\n{members[2]}\n\n")
