"""Prints how long recorder.py takes from its launch to its first captured block.

Runs the recorder ROUNDS times against a private PulseAudio server whose default source is a
sine source (it delivers at once, like a live microphone; a null sink's monitor holds its first data
back for about 2 s) and reports the median and the spread of: launch -> WAV file longer than its
header (the first block is on disk), and launch -> ready line, when the recorder prints one.
The same is measured for parec, PulseAudio's own recorder: the part the server itself takes, and
for a recorder kept on standby (as the app keeps one): from its record line to the same two points.
Last, the CPU the level meter spends on a minute of audio, in the recorder's own 512-frame blocks.

  speech-to-text/whisper-env/bin/python speech-to-text/bench/recorder_startup.py [ROUNDS] [RECORDER...]

With several recorders (e.g. an older copy and this one) their rounds alternate, so that a busy machine
weighs on all of them alike.
"""

import os
import select
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from audio_server import AudioServer  # noqa: E402


def one_round(recorder, env, wav, standby=False):
    if standby:
        child = subprocess.Popen([sys.executable, str(recorder), "standby"], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if child.stdout.readline() != b"STANDBY\n":
            child.kill()
            child.wait(30)
            return None, None
        launched = time.monotonic()
        child.stdin.write(f"record\t{wav}\tdefault\n".encode())
        child.stdin.flush()
    else:
        launched = time.monotonic()
        child = subprocess.Popen([sys.executable, str(recorder), "record", str(wav), "default"], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first_block = ready = None
    pending = b""
    deadline = launched + 30
    while time.monotonic() < deadline and (first_block is None or ready is None):
        readable, _, _ = select.select([child.stdout], [], [], 0.002)
        if readable:
            chunk = os.read(child.stdout.fileno(), 4096)
            if not chunk:
                ready = ready or float("nan")
            pending += chunk
            if ready is None and b"READY\n" in pending:
                ready = time.monotonic() - launched
        if first_block is None and wav.exists() and wav.stat().st_size > 44:
            first_block = time.monotonic() - launched
        if ready is None and first_block is not None and time.monotonic() - launched > first_block + 1:
            ready = float("nan")  # this recorder prints no ready line
    child.stdin.close()
    child.wait(30)
    return first_block, ready


def parec_round(env):
    launched = time.monotonic()
    child = subprocess.Popen(["parec", "--rate=16000", "--channels=1", "--format=s16le"], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    child.stdout.read(2 * 1024)
    first_block = time.monotonic() - launched
    child.kill()
    child.wait(30)
    return first_block


def meter_cost(recorder):
    import array  # noqa: PLC0415
    import importlib.util  # noqa: PLC0415
    import math  # noqa: PLC0415

    spec = importlib.util.spec_from_file_location("recorder", recorder)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    if not hasattr(module, "LevelMeter"):
        return None

    class Nowhere:
        def say(self, line):
            pass

    meter = module.LevelMeter(Nowhere())
    block = array.array("h", (int(20000 * math.sin(i / 7)) for i in range(module.BLOCK_FRAMES))).tobytes()
    seconds = 60
    started = time.process_time()
    for _ in range(seconds * module.SAMPLE_RATE // module.BLOCK_FRAMES):
        meter.add(block)
    return (time.process_time() - started) / seconds


def describe(label, values):
    values = [v for v in values if v is not None and v == v]
    if not values:
        return f"{label}: none"
    return (f"{label}: median {statistics.median(values) * 1000:.0f} ms "
            f"(min {min(values) * 1000:.0f}, max {max(values) * 1000:.0f}, n={len(values)})")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    recorders = [Path(arg) for arg in sys.argv[2:]] or [HERE.parent / "recorder.py"]
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        server = AudioServer(folder)
        problem = server.start()
        if problem:
            print(f"no audio server: {problem}")
            return 1
        for command in (["pactl", "load-module", "module-sine-source", "source_name=lumaro_sine", "rate=16000"],
                        ["pactl", "set-default-source", "lumaro_sine"]):
            if server.run(*command).returncode != 0:
                server.stop()
                print(f"cannot make a sine source: {' '.join(command)} failed")
                return 1
        try:
            results = {recorder: [] for recorder in recorders}
            kept_ready = []
            floor = []
            for i in range(rounds):
                for j, recorder in enumerate(recorders):
                    results[recorder].append(one_round(recorder, server.env, folder / f"round{i}-{j}.wav"))
                kept_ready.append(one_round(recorders[0], server.env, folder / f"round{i}-standby.wav", standby=True))
                floor.append(parec_round(server.env))
        finally:
            server.stop()
    for recorder, rows in results.items():
        print(recorder)
        print("  " + describe("launch -> first block on disk", [r[0] for r in rows]))
        print("  " + describe("launch -> ready line", [r[1] for r in rows]))
    print(f"{recorders[0]} on standby")
    print("  " + describe("record line -> first block on disk", [r[0] for r in kept_ready]))
    print("  " + describe("record line -> ready line", [r[1] for r in kept_ready]))
    print(describe("parec: launch -> first 1024 frames", floor))
    for recorder in recorders:
        cost = meter_cost(recorder)
        if cost is not None:
            print(f"level meter of {recorder}: {cost * 1000:.2f} ms CPU per second of audio ({cost * 100:.2f} % of a core)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
