"""The real app for dictation: its own recorder and engine daemon, on a private session bus and a
private PulseAudio server whose null sink's monitor is the microphone, started minimised as
`--dictate start` would. One checkpoint stands for both model names the page may ask for."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from conftest import private_session_bus, stop

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "speech-to-text" / "tests"))

from audio_server import SINK, AudioServer  # noqa: E402

APP_ID = "diz.uroviridara.zez"


class RealDictation:
    def __init__(self, root, app, whisper_bin, checkpoint, vocabulary, bus, audio, settings=None):
        self.root = Path(root)
        self.app = app
        self.audio = audio
        home = self.root / "home"
        models = home / ".cache" / "whisper"
        models.mkdir(parents=True, exist_ok=True)
        for name in ("tiny.pt", "base.pt"):
            shutil.copy(checkpoint, models / name)
        shutil.copy(vocabulary, models / "multilingual.tiktoken")
        (self.root / "tmp").mkdir(exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({key: audio.env[key] for key in ("XDG_RUNTIME_DIR", "PULSE_CLIENTCONFIG")})
        self.env.update(HOME=str(home), XDG_CONFIG_HOME=str(self.root / "config"),
                        XDG_DATA_HOME=str(self.root / "data"), TMPDIR=str(self.root / "tmp"),
                        DBUS_SESSION_BUS_ADDRESS=bus, LUMARO_WHISPER_BIN=whisper_bin)
        config = self.root / "config" / APP_ID
        config.mkdir(parents=True, exist_ok=True)
        (config / "dictation.json").write_text(json.dumps(settings or {}), encoding="utf-8")
        self.wav = self.root / "tmp" / "talvik_native_mic.wav"
        self.process = None

    def start(self):
        self.process = subprocess.Popen([self.app, "--minimized"], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=open(self.root / "app.log", "wb"))
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"the app ended: {(self.root / 'app.log').read_text(errors='replace')}")
            owned = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                    APP_ID], env=self.env, capture_output=True, text=True, timeout=20)
            if "true" in owned.stdout:
                return
            time.sleep(0.1)
        raise AssertionError("the app never took its bus name")

    def dictate(self, action, timeout=300):
        return subprocess.run([self.app, "--dictate", action], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def status(self):
        return json.loads(self.dictate("status").stdout)

    def play(self, wav):
        subprocess.run(["paplay", "--device", SINK, str(wav)], env=self.audio.env, check=True, timeout=120)

    def close(self):
        if self.process is not None:
            stop(self.process)


def speech(path, words, seconds=None):
    """espeak-ng saying `words` into a WAV; with `seconds`, padded or cut to that length."""
    spoken = path.with_suffix(".spoken.wav")
    subprocess.run(["espeak-ng", "-w", str(spoken), words], check=True, timeout=60)
    if seconds is None:
        spoken.rename(path)
        return path
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", str(spoken), "-af", f"apad=whole_dur={seconds}",
                    "-t", str(seconds), str(path)], check=True, timeout=60)
    return path


@contextlib.contextmanager
def audio_server(root):
    runtime = Path(root) / "runtime"
    runtime.mkdir(mode=0o700)
    server = AudioServer(runtime)
    problem = server.start()
    try:
        yield server, problem
    finally:
        server.stop()


@contextlib.contextmanager
def real_dictation(root, app, whisper_bin, checkpoint, vocabulary, settings=None):
    """(dictation, problem): problem says why no audio server could run, and dictation is None then."""
    with private_session_bus() as bus, audio_server(root) as (audio, problem):
        if problem:
            yield None, f"no audio server can run here: {problem}"
            return
        dictation = RealDictation(root, app, whisper_bin, checkpoint, vocabulary, bus, audio, settings)
        try:
            dictation.start()
            yield dictation, None
        finally:
            dictation.close()
