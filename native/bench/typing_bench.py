"""Characters per second through a typist into a GTK entry, and whether they all arrived,
for several key gaps and settle times. Prints one line per setting.

    python3 native/bench/typing_bench.py [--backend x11|wayland] [--chars N] [--rounds N] [--stall S]

--stall S stops the target window for S seconds 0.2 s into the typing, as a busy app
stalls: a Wayland compositor drops a window whose events pile up past its buffer.

x11 types through XTest on an X server of its own; wayland through the virtual keyboard
under a headless sway of its own. Needs the built build/native/lumaro-type-text-e2e and
lumaro-focus-entry-e2e.
"""
import argparse
import contextlib
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from focus_target import TYPE_TEXT, FocusTarget  # noqa: E402
from wayland_compositor import WaylandCompositor  # noqa: E402
from x_server import XServer  # noqa: E402

# Latin with accents, Devanagari and emoji: many distinct characters, so many remapped batches.
SAMPLE = "Grüße aus Köln, Über alles. नमस्ते दुनिया, आप कैसे हैं? 🙂👍🏽 The quick brown fox jumps over 13 lazy dogs. "
# (key gap in µs, settle in ms)
SETTINGS = {
    "x11": [(0, 10), (500, 20), (2000, 40), (5000, 40)],
    "wayland": [(250, 40), (1000, 40), (2000, 40), (4000, 40), (8000, 40)],
}


@contextlib.contextmanager
def display(backend):
    """The environment the target and the typist run in; the typist's own arguments."""
    if backend == "x11":
        with XServer() as server:
            yield server.environment(os.environ), []
        return
    with WaylandCompositor() as compositor:
        env = compositor.environment(os.environ)
        # The seat's standing keyboard, without which no window has the focus.
        holder = subprocess.Popen([TYPE_TEXT, "--virtual-keyboard", "--hold"], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        holder.stdout.readline()
        try:
            yield env, ["--virtual-keyboard"]
        finally:
            holder.stdin.close()
            holder.wait(timeout=10)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--backend", choices=sorted(SETTINGS), default="x11")
    parser.add_argument("--chars", type=int, default=400)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--stall", type=float, default=0.0)
    args = parser.parse_args()
    text = (SAMPLE * (args.chars // len(SAMPLE) + 1))[:args.chars]
    with display(args.backend) as (env, typist_args):
        print(f"{'gap µs':>7} {'settle ms':>9} {'chars/s (median)':>17} {'exact rounds':>13}")
        for gap, settle in SETTINGS[args.backend]:
            rates, exact = [], 0
            for _ in range(args.rounds):
                with FocusTarget(env=env) as target:
                    started = time.monotonic()
                    typist = subprocess.Popen([TYPE_TEXT, *typist_args, "--key-gap-us", str(gap), "--settle-ms",
                                               str(settle), text], env=env, stderr=subprocess.DEVNULL)
                    if args.stall > 0:
                        time.sleep(0.2)
                        target.process.send_signal(signal.SIGSTOP)
                        time.sleep(args.stall)
                        target.process.send_signal(signal.SIGCONT)
                    typist.wait(timeout=600)
                    rates.append(len(text) / (time.monotonic() - started))
                    try:
                        exact += target.text_once(text, timeout=5) == text
                    except (AssertionError, OSError):  # the window is gone
                        pass
            rates.sort()
            print(f"{gap:>7} {settle:>9} {rates[len(rates) // 2]:>17.0f} {exact:>6}/{args.rounds}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
