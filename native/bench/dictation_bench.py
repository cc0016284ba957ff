"""Dictation's latencies on real parts, and its typing speed per backend. Prints tables:

  1. From the shortcut key (Ctrl+Alt+D, grabbed by the app) to the recorder's first captured block on
     disk, and the whole `--dictate start` call (a process of its own, answered once the first block
     is captured), with a sine source as the microphone (it delivers at
     once, as a live microphone does; a null sink's monitor holds back its first data for ~2 s).
  2. From `--dictate stop` to the last character typed (the call returns once it is typed) for a 10 s
     espeak-ng utterance played into a private PulseAudio null sink, with random-weight checkpoints of
     the real tiny and base sizes (written by `lumaro-whisper bench`) on the daemon's 2 threads.
  3. Characters per second per backend at the stop (XTest typing, paste through the clipboard), with
     the window-test build's stand-in daemon giving a long text, so the typing is all that is timed.

    /usr/bin/python3 native/bench/dictation_bench.py [--rounds N] [--dir D] [--chars N]

Runs on an X server, session buses and an audio server of its own; needs the built app, the
window-test build, `lumaro-whisper`, the venv, and the shared multilingual vocabulary.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
BUILD = REPO / "build"
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
os.environ.setdefault("LUMARO_E2E_APP", str(BUILD / "native" / "lumaro-voice-e2e"))
os.environ.setdefault("LUMARO_E2E_FOCUS_ENTRY", str(BUILD / "native" / "lumaro-focus-entry-e2e"))

from focus_target import FocusTarget  # noqa: E402
from real_dictation import real_dictation, speech  # noqa: E402
from x_server import XServer  # noqa: E402

UTTERANCE = ("Dictation into any window: the words appear where you are typing, as soon as they are "
             "spoken, with accents and numbers, one two three four five six seven eight nine ten.")
SAMPLE = "Grüße aus Köln, Über alles. नमस्ते दुनिया, आप कैसे हैं? 🙂👍🏽 The quick brown fox jumps over 13 lazy dogs. "


def describe(values, unit="ms", scale=1000.0):
    values = sorted(v * scale for v in values)
    return f"median {statistics.median(values):7.0f} {unit}  (min {values[0]:.0f}, max {values[-1]:.0f})"


def press_shortcut():
    """Ctrl+Alt+D through XTest, as the keyboard would; gives the time just before the press."""
    from Xlib import XK, X, display
    from Xlib.ext import xtest
    server = display.Display()
    try:
        keys = [server.keysym_to_keycode(XK.string_to_keysym(name)) for name in ("Control_L", "Alt_L", "d")]
        pressed = time.monotonic()
        for key in keys:
            xtest.fake_input(server, X.KeyPress, key)
        for key in reversed(keys):
            xtest.fake_input(server, X.KeyRelease, key)
        server.sync()
        return pressed
    finally:
        server.close()


def first_block_after(wav, since, limit=10.0):
    """When the recording file first holds more than its header."""
    while time.monotonic() - since < limit:
        try:
            if wav.stat().st_size > 44:
                return time.monotonic()
        except FileNotFoundError:
            pass
        time.sleep(0.001)
    raise SystemExit("the recorder wrote nothing within 10 s of the key")


def wait_idle(dictation):
    deadline = time.time() + 60
    while dictation.status()["state"] != "idle":
        if time.time() > deadline:
            raise SystemExit("the dictation never went back to idle")
        time.sleep(0.05)


def real_parts(args, size, checkpoint, utterance):
    root = Path(args.dir) / f"run-{size}"
    subprocess.run(["rm", "-rf", str(root)], check=True)
    root.mkdir(parents=True)
    settings = {"shortcut": "Ctrl+Alt+d", "shortcutMode": "toggle"}
    with real_dictation(root, str(BUILD / "lumaro-voice"), str(BUILD / "lumaro-whisper"), checkpoint,
                        args.vocabulary, settings) as (dictation, problem):
        if problem:
            raise SystemExit(problem)
        pactl = ["pactl"]
        subprocess.run(pactl + ["load-module", "module-sine-source", "source_name=lumaro_sine", "rate=16000"],
                       env=dictation.audio.env, check=True, capture_output=True)
        key_to_block, start_calls, stop_calls, chars = [], [], [], []
        with FocusTarget(env=dictation.env):
            for _ in range(args.rounds):
                subprocess.run(pactl + ["set-default-source", "lumaro_sine"], env=dictation.audio.env, check=True)
                dictation.wav.unlink(missing_ok=True)
                pressed = press_shortcut()
                key_to_block.append(first_block_after(dictation.wav, pressed) - pressed)
                dictation.dictate("cancel")
                wait_idle(dictation)
                began = time.monotonic()
                started = dictation.dictate("start")
                start_calls.append(time.monotonic() - began)
                if started.returncode != 0:
                    raise SystemExit(f"--dictate start failed: {started.stderr}")
                dictation.dictate("cancel")
                wait_idle(dictation)
        for _ in range(args.rounds):
            subprocess.run(pactl + ["set-default-source", "lumaro_test.monitor"], env=dictation.audio.env,
                           check=True)
            with FocusTarget(env=dictation.env) as target:
                started = dictation.dictate("start")
                if started.returncode != 0:
                    raise SystemExit(f"--dictate start failed: {started.stderr}")
                dictation.play(utterance)
                began = time.monotonic()
                stopped = dictation.dictate("stop")
                stop_calls.append(time.monotonic() - began)
                typed = stopped.stdout.removesuffix("\n")
                if stopped.returncode != 0 or target.text() != typed:
                    raise SystemExit(f"the entry holds {target.text()!r}, not what was typed: {typed!r} "
                                     f"({stopped.stderr.strip()})")
                chars.append(len(typed))
        print(f"{size}: key -> first captured block  {describe(key_to_block)}")
        print(f"{size}: --dictate start (whole call) {describe(start_calls)}")
        print(f"{size}: --dictate stop -> last char  {describe(stop_calls)}  [{min(chars)}-{max(chars)} chars typed]")


def typing_speed(args):
    from selenium.webdriver.common.by import By

    from conftest import private_session_bus
    from test_dictation import dictate, dictating_app

    text = " ".join((SAMPLE * (args.chars // len(SAMPLE) + 1))[:args.chars].split())
    root = Path(args.dir) / "typing"
    subprocess.run(["rm", "-rf", str(root)], check=True)
    (root / "home").mkdir(parents=True)
    (root / "data").mkdir()
    for mode in ("typed", "pasted"):
        rates = []
        with private_session_bus() as bus, dictating_app((str(root / "home"), str(root / "data")), bus,
                                                         committed=0, spoken=text) as (session, env):
            if mode == "pasted":
                panel = session.driver.find_element(By.CSS_SELECTOR, "section[aria-label='Settings Panel'] > button")
                if panel.get_attribute("aria-expanded") != "true":
                    panel.click()
                session.driver.find_element(By.CSS_SELECTOR, "[role=switch][aria-label='Paste the dictation']").click()
                time.sleep(1)
            for _ in range(args.rounds):
                with FocusTarget(env=env) as target:
                    if dictate(env, "start").returncode != 0:
                        raise SystemExit("--dictate start failed")
                    began = time.monotonic()
                    stopped = dictate(env, "stop")
                    took = time.monotonic() - began
                    if stopped.stdout != text + "\n" or target.text() != text:
                        raise SystemExit(f"{mode}: the entry does not hold the text: {stopped.stderr}")
                    rates.append(len(text) / took)
        print(f"x11-xtest {mode}: {describe(rates, 'chars/s', 1.0)}  [{len(text)} chars]")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--chars", type=int, default=400)
    parser.add_argument("--dir", default="/var/tmp/lumaro-dictation-bench")
    parser.add_argument("--vocabulary", default=str(REPO.parent / "shared" / "whisper-assets" /
                                                    "multilingual.tiktoken"))
    parser.add_argument("--sizes", default="tiny,base")
    args = parser.parse_args()
    Path(args.dir).mkdir(parents=True, exist_ok=True)
    sizes = args.sizes.split(",")
    missing = [s for s in sizes if not (Path(args.dir) / f"bench-{s}.pt").exists()]
    if missing:
        subprocess.run([str(BUILD / "lumaro-whisper"), "bench", "--sizes", ",".join(missing), "--dir", args.dir,
                        "--tokens", "1"], check=True, stdout=subprocess.DEVNULL)
    utterance = speech(Path(args.dir) / "utterance.wav", UTTERANCE, seconds=10)
    with XServer() as server:
        os.environ.update(server.environment({}))
        for size in sizes:
            real_parts(args, size, Path(args.dir) / f"bench-{size}.pt", utterance)
        typing_speed(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
