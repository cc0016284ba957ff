"""The whole app: the page, the bridge, the real daemon on our engine and the
real recorder, with a small fixture checkpoint as the model "tiny".

Skipped, saying why, where the shared fixtures, the Python environment or an
audio server are missing.
"""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from conftest import APP, AppSession, unavailable
from gtk_dialogs import open_location

REPO = Path(__file__).resolve().parents[3]
SHARED = Path(os.environ.get("LUMARO_SHARED_DIR", REPO.parent / "shared"))
WHISPER_BIN = os.environ.get("LUMARO_WHISPER_BIN", "")
VENV_PYTHON = REPO / "speech-to-text" / "whisper-env" / "bin" / "python"
CHECKPOINT = SHARED / "whisper-fixtures" / "checkpoints" / "mini-multi.pt"
VOCABULARY = SHARED / "whisper-assets" / "multilingual.tiktoken"
SPEECH = SHARED / "whisper-fixtures" / "inputs" / "jfk.wav"
READY = 'Ready. Select an audio file or click "Start Recording" to transcribe speech.'

sys.path.insert(0, str(REPO / "speech-to-text" / "tests"))


def check_recording(path):
    """A 16 kHz mono 16-bit WAV holding more than a second of sound."""
    import wave
    with wave.open(str(path)) as recording:
        assert (recording.getframerate(), recording.getnchannels(), recording.getsampwidth()) == (16000, 1, 2)
        frames = recording.readframes(recording.getnframes())
    samples = memoryview(frames).cast("h")
    assert len(samples) > 16000
    assert max(abs(sample) for sample in samples) > 1000, "the recording is silence"


def missing_prerequisite():
    if not APP:
        return "LUMARO_APP is not set (run through ctest)"
    if not os.access(VENV_PYTHON, os.X_OK):
        return f"the Python environment {VENV_PYTHON} is missing (run scripts/setup.sh)"
    if not WHISPER_BIN or not os.access(WHISPER_BIN, os.X_OK):
        return "LUMARO_WHISPER_BIN does not name the built lumaro-whisper"
    return None


def wait_for(driver, script, timeout=180):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.25)
    raise AssertionError(f"timed out waiting for: {script}")


def cli_transcript(work, audio):
    """What the engine's own tool makes of the same file with the page's settings."""
    out = work / "cli"
    subprocess.run([WHISPER_BIN, "transcribe", str(audio), "--model", "tiny",
                    "--model_dir", str(work / "home" / ".cache" / "whisper"), "--language", "en",
                    "--task", "transcribe", "--output_format", "json", "--output_dir", str(out)],
                   check=True, capture_output=True, timeout=300)
    return json.loads((out / (audio.stem + ".json")).read_text())["text"]


@pytest.fixture
def workspace():
    # The shared fixtures are not the project's to install: without them the tests say so and skip.
    if not CHECKPOINT.is_file() or not VOCABULARY.is_file():
        pytest.skip(f"the shared Whisper fixtures are not at {SHARED}")
    reason = missing_prerequisite()
    if reason:
        unavailable(reason)
    root = Path(tempfile.mkdtemp(prefix="lumaro-full-"))
    models = root / "home" / ".cache" / "whisper"
    models.mkdir(parents=True)
    shutil.copy(CHECKPOINT, models / "tiny.pt")
    shutil.copy(VOCABULARY, models / "multilingual.tiktoken")
    yield root
    shutil.rmtree(root, ignore_errors=True)


def open_app(root, extra_env=None):
    saved = dict(os.environ)
    os.environ["LUMARO_WHISPER_BIN"] = WHISPER_BIN
    os.environ.update(extra_env or {})
    try:
        session = AppSession(APP, str(root / "home"), str(root / "data"))
    finally:
        os.environ.clear()
        os.environ.update(saved)
    driver = session.driver
    driver.execute_script("localStorage.setItem('lumaro_voice_default_model', 'tiny')")
    driver.refresh()
    wait_for(driver, "return document.querySelector('#transcription-textarea') !== null", 30)
    return session


def test_an_opened_file_is_transcribed_into_the_log(workspace):
    session = open_app(workspace)
    try:
        driver = session.driver
        assert driver.find_element(By.ID, "transcription-textarea").get_property("value") == READY
        driver.find_element(By.XPATH, "//button[normalize-space()='Open Audio']").click()
        open_location("Open Audio", str(SPEECH))
        status = wait_for(driver, """
            const s = document.querySelector('[data-testid=status-text]').textContent;
            return s.startsWith('Successfully transcribed') || s.startsWith('Error') || s.startsWith('Whisper Error')
              ? s : null;""")
        assert status == "Successfully transcribed: jfk.wav"
        text = driver.find_element(By.ID, "transcription-textarea").get_property("value")
    finally:
        session.quit()
    assert text.split() == cli_transcript(workspace, SPEECH).split()
    # Opened by path: the audio never went through the page into a temporary file.
    assert not (workspace / "home" / "talvik_temp_audio.webm").exists()


@contextlib.contextmanager
def app_on_audio_server(workspace):
    """The app on a private audio server of its own: (session, server)."""
    from audio_server import AudioServer

    runtime = workspace / "runtime"
    runtime.mkdir(mode=0o700)
    server = AudioServer(runtime)
    problem = server.start()
    if problem:
        server.stop()
        unavailable(f"no audio server can run here: {problem}")
    session = None
    try:
        session = open_app(workspace, {key: server.env[key] for key in
                                       ("XDG_RUNTIME_DIR", "PULSE_CLIENTCONFIG", "XDG_CONFIG_HOME")})
        yield session, server
    finally:
        if session is not None:
            session.quit()
        server.stop()


@contextlib.contextmanager
def app_with_spoken_words(workspace, words):
    """The app on a private audio server, with `words` spoken by espeak-ng
    into a WAV ready to be played into it: (session, server, speech)."""
    speech = workspace / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(speech), words], check=True, timeout=60)
    with app_on_audio_server(workspace) as (session, server):
        yield session, server, speech


def test_a_recording_is_transcribed_into_the_log(workspace):
    from audio_server import SINK

    with app_with_spoken_words(workspace, "testing one two three, testing the microphone") as (session, server, speech):
        driver = session.driver
        driver.find_element(By.CSS_SELECTOR, "[data-testid=toolbar-record]").click()
        wait_for(driver, "return document.querySelector('[data-testid=toolbar-record]').textContent.includes('Stop')", 60)
        player = subprocess.Popen(["paplay", "--device", SINK, str(speech)], env=server.env)
        player.wait(timeout=60)
        time.sleep(0.5)
        driver.find_element(By.CSS_SELECTOR, "[data-testid=toolbar-record]").click()
        status = wait_for(driver, """
            const s = document.querySelector('[data-testid=status-text]').textContent;
            return s.startsWith('Native voice') || s.includes('Error') ? s : null;""")
        assert status == "Native voice transcription complete."
        text = driver.find_element(By.ID, "transcription-textarea").get_property("value")
    recording = workspace / "home" / "talvik_native_mic.wav"
    check_recording(recording)
    assert text.strip() == cli_transcript(workspace, recording).strip()
