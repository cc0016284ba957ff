"""The whole app in live mode: the page, the bridge, the real recorder and the
real daemon on our engine (a small fixture checkpoint as "tiny"), with
espeak-ng speech played into a private audio server while recording.

Skipped, saying why, where the shared fixtures, the Python environment or an
audio server are missing.
"""
import subprocess
import time

from selenium.webdriver.common.by import By

from test_full_app import app_with_spoken_words, check_recording, wait_for, workspace  # noqa: F401 - workspace is a fixture

LISTEN = """
window.__liveTexts = [];
window.addEventListener('lumaro:live-text', (e) => window.__liveTexts.push(e.detail));
"""


def test_a_live_recording_shows_text_while_speaking_and_lands_at_stop(workspace):  # noqa: F811
    from audio_server import SINK

    with app_with_spoken_words(workspace, "testing one two three, testing the live text") as (session, server, speech):
        driver = session.driver
        switch = driver.find_element(By.CSS_SELECTOR, "[data-testid=live-switch]")
        assert switch.get_attribute("aria-checked") == "false"
        switch.click()
        assert switch.get_attribute("aria-checked") == "true"
        assert driver.execute_script("return localStorage.getItem('lumaro_voice_live_mode')") == "true"
        driver.execute_script(LISTEN)

        record = "[data-testid=toolbar-record]"
        driver.find_element(By.CSS_SELECTOR, record).click()
        wait_for(driver, f"return document.querySelector('{record}').textContent.includes('Stop')", 60)
        player = subprocess.Popen(["paplay", "--device", SINK, str(speech)], env=server.env)
        player.wait(timeout=60)
        # Text while still recording: an update that heard the speech, shown above the log.
        heard = wait_for(driver, """
            const texts = window.__liveTexts.filter((t) => (t.committed + t.tail).trim() !== '');
            return texts.length > 0 && document.querySelector('[data-testid=live-text]') !== null ? texts : null;""")
        assert driver.find_element(By.CSS_SELECTOR, record).text.startswith("Stop")
        for text in heard:
            assert set(text) == {"committed", "tail", "behind"}
        time.sleep(0.5)
        driver.find_element(By.CSS_SELECTOR, record).click()
        status = wait_for(driver, """
            const s = document.querySelector('[data-testid=status-text]').textContent;
            return s.startsWith('Native voice') || s.includes('Error') ? s : null;""")
        assert status == "Native voice transcription complete."
        final = driver.find_element(By.ID, "transcription-textarea").get_property("value")
        texts = driver.execute_script("return window.__liveTexts")
        assert driver.execute_script("return document.querySelector('[data-testid=live-text]')") is None
    check_recording(workspace / "home" / "talvik_native_mic.wav")
    committed = [t["committed"] for t in texts]
    for before, after in zip(committed, committed[1:]):
        assert after.startswith(before), "committed text only grows"
    assert final.strip() != ""
    # The log held the ready message, which the first transcription replaces.
    assert final.startswith(committed[-1])
