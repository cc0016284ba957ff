"""The player in the real window, on a private PulseAudio server whose null sink's monitor
is recorded: the time from a click on a timed line (then Play, as a user would press F8) to
sound at the sink, after the player sat paused for a while; and the memory of the app's
processes while a 1 GB WAV plays from its middle. Run under a display, after building:

    xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/python3 native/bench/player_bench.py [--rounds 5]

The transcription is long_a.wav with the shared random-weight fixture checkpoint. Sound counts
from the first 10 ms block of the monitor above -50 dBFS, less the time the file itself takes
from the line's start to such a block; parec's own latency (about 10-20 ms) is included.
"""
import argparse
import array
import json
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.append(str(REPO / "speech-to-text" / "tests"))
os.environ.setdefault("LUMARO_APP", str(REPO / "build" / "lumaro-voice"))
os.environ.setdefault("LUMARO_WHISPER_BIN", str(REPO / "build" / "lumaro-whisper"))

from audio_server import SINK  # noqa: E402
from processes import descendants, name, status_kib, window_processes  # noqa: E402
from test_full_app import CHECKPOINT, VOCABULARY, app_on_audio_server, wait_for  # noqa: E402
from test_player import AUDIO, LINES, open_and_transcribe  # noqa: E402

PLAY = "document.querySelector(\"[aria-label='Audio player'] button[aria-label='Play']\").click();"
THRESHOLD_DB = -50
BLOCK = 160  # 10 ms at 16 kHz


def db(samples):
    rms = math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0
    return 20 * math.log10(rms / 32768) if rms > 0 else -120


class Monitor:
    """parec on the sink's monitor, each 10 ms block stamped with when it arrived."""

    def __init__(self, env):
        self.blocks = []
        self.child = subprocess.Popen(["parec", "--device", f"{SINK}.monitor", "--rate=16000", "--channels=1",
                                       "--format=s16le", "--latency-msec=10"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while True:
            data = self.child.stdout.read(BLOCK * 2)
            if not data:
                return
            samples = array.array("h")
            samples.frombytes(data[: len(data) // 2 * 2])
            self.blocks.append((time.monotonic(), db(samples)))

    def loudest_between(self, t0, t1):
        return max((level for at, level in list(self.blocks) if t0 <= at < t1), default=-120)

    def first_sound_after(self, t0, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for at, level in list(self.blocks):
                if at > t0 and level > THRESHOLD_DB:
                    return at
            time.sleep(0.005)
        return None

    def stop(self):
        self.child.kill()
        self.child.wait()


def onset_in_file(path, start):
    """Seconds from `start` to the file's first 10 ms block above the threshold."""
    import wave
    with wave.open(str(path)) as audio:
        rate = audio.getframerate()
        audio.setpos(int(start * rate))
        frames = audio.readframes(rate * 5)
    samples = array.array("h")
    samples.frombytes(frames)
    step = rate // 100
    for at in range(0, len(samples) - step, step):
        if db(samples[at:at + step]) > THRESHOLD_DB:
            return at / rate
    return 0.0


def big_wav(path, size_bytes):
    """A WAV of `size_bytes` at 48 kHz stereo: a tone repeated, written in large pieces."""
    rate, channels = 48000, 2
    second = array.array("h", [int(8000 * math.sin(2 * math.pi * 330 * i / rate)) for i in range(rate)
                               for _ in range(channels)]).tobytes()
    data = size_bytes - 44
    with open(path, "wb") as out:
        out.write(b"RIFF" + struct.pack("<I", data + 36) + b"WAVEfmt " +
                  struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) +
                  b"data" + struct.pack("<I", data))
        written = 0
        while written < data:
            piece = second[: data - written]
            out.write(piece)
            written += len(piece)
    return data / (rate * channels * 2)


def web_side(session):
    roles = window_processes(session)
    for pid in descendants(roles["app"]):
        if name(pid).startswith("WebKitNetworkP"):
            roles["network"] = pid
    return roles


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, nargs="+", default=[0.5, 3, 8], help="seconds paused before a round")
    parser.add_argument("--big-gb", type=float, default=1.0)
    args = parser.parse_args()
    root = Path(tempfile.mkdtemp(prefix="lumaro-player-bench-"))
    models = root / "home" / ".cache" / "whisper"
    models.mkdir(parents=True)
    shutil.copy(CHECKPOINT, models / "tiny.pt")
    shutil.copy(VOCABULARY, models / "multilingual.tiktoken")
    big = root / "big.wav"
    big_seconds = big_wav(big, int(args.big_gb * 1e9))
    # The big file counts as opened earlier, as a file of the history would.
    store = root / "data" / "diz.uroviridara.zez" / "media-files.json"
    store.parent.mkdir(parents=True)
    store.write_text(json.dumps([str(big)]))
    with app_on_audio_server(root) as (session, server):
        driver = session.driver
        open_and_transcribe(driver)
        measure(args, session, server, big, big_seconds)
    shutil.rmtree(root, ignore_errors=True)
    return 0


def measure(args, session, server, big, big_seconds):
    driver = session.driver
    hours, minutes, seconds = driver.execute_script(f"return {LINES}[1].textContent.slice(1, 13);").split(":")
    start = int(hours) * 3600 + int(minutes) * 60 + float(seconds)
    lead = onset_in_file(AUDIO, start)
    monitor = Monitor(server.env)
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; the line starts at {start:.2f} s, "
          f"its sound {lead * 1000:.0f} ms later")
    # The file loaded by the line's click, then left a while before the first Play.
    driver.execute_script(f"{LINES}[1].click();")
    wait_for(driver, "return document.querySelector('[data-testid=waveform]').getAttribute('aria-disabled') === 'false' || null;", 30)
    time.sleep(5)
    t0 = time.monotonic()
    driver.execute_script(f"{LINES}[1].click(); {PLAY}")
    heard = monitor.first_sound_after(t0, timeout=10)
    print("the first Play, the file loaded 5 s before: " +
          ("no sound" if heard is None else f"{(heard - t0 - lead) * 1000:.0f} ms to sound"))
    time.sleep(0.5)
    print("| paused before, s | click to sound, ms: median | min | max |")
    print("| --- | --- | --- | --- |")
    pause = "document.querySelector(\"[aria-label='Audio player'] button[aria-label='Pause']\")?.click();"
    for idle in args.idle:
        figures = []
        for _ in range(args.rounds):
            driver.execute_script(pause)
            time.sleep(idle)
            t0 = time.monotonic()
            driver.execute_script(f"{LINES}[1].click(); {PLAY}")
            heard = monitor.first_sound_after(t0)
            if monitor.loudest_between(t0 - 0.3, t0) > THRESHOLD_DB:
                print(f"the sink was not silent before the click ({monitor.loudest_between(t0 - 0.3, t0):.0f} dBFS)")
            elif heard is not None:
                figures.append((heard - t0 - lead) * 1000)
            time.sleep(0.5)
        driver.execute_script(pause)
        if figures:
            print(f"| {idle:g} | {statistics.median(figures):.0f} | {min(figures):.0f} | {max(figures):.0f} |")
        else:
            print(f"| {idle:g} | no sound | | |")
    monitor.stop()

    source = json.loads(session.call("open_media", {"filePath": str(big)})[1])
    roles = web_side(session)
    print(f"\n{args.big_gb:g} GB WAV ({big_seconds / 60:.0f} min) played 10 s from its middle: resident MB before -> after")
    for preload in ("auto", "metadata"):
        before = {role: status_kib(pid, "VmRSS") for role, pid in roles.items()}
        driver.execute_async_script("""
            const [url, middle, preload, done] = arguments;
            const a = new Audio();
            a.preload = preload;
            a.src = url;
            window.__big = a;
            a.addEventListener('loadedmetadata', () => { a.currentTime = middle; a.play(); }, { once: true });
            a.addEventListener('play', () => done(true), { once: true });
            setTimeout(() => done(false), 20000);""", source["url"], big_seconds / 2, preload)
        time.sleep(10)
        position = driver.execute_script("return window.__big.currentTime;")
        after = {role: status_kib(pid, "VmRSS") for role, pid in roles.items()}
        driver.execute_script("window.__big.pause(); window.__big.removeAttribute('src'); window.__big.load();")
        time.sleep(2)
        print(f"  preload {preload} (at {position:.0f} s of {big_seconds:.0f}): " +
              ", ".join(f"{role} {before[role] / 1024:.0f} -> {after[role] / 1024:.0f}" for role in before))

if __name__ == "__main__":
    sys.exit(main())
