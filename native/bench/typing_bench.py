"""Characters per second through the XTest typist into a GTK entry, and whether they all
arrived, for several key gaps and settle times. Prints one line per setting.

    python3 native/bench/typing_bench.py [--chars N] [--rounds N]

Starts an X server of its own; needs the built build/native/lumaro-type-text-e2e and
lumaro-focus-entry-e2e.
"""
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from focus_target import TYPE_TEXT, FocusTarget  # noqa: E402
from x_server import XServer  # noqa: E402

# Latin with accents, Devanagari and emoji: many distinct characters, so many remapped batches.
SAMPLE = "Grüße aus Köln, Über alles. नमस्ते दुनिया, आप कैसे हैं? 🙂👍🏽 The quick brown fox jumps over 13 lazy dogs. "
SETTINGS = [(0, 10), (500, 20), (2000, 40), (5000, 40)]  # (key gap in µs, settle in ms)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chars", type=int, default=400)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    text = (SAMPLE * (args.chars // len(SAMPLE) + 1))[:args.chars]
    with XServer() as server:
        os.environ.update(server.environment({}))
        print(f"{'gap µs':>7} {'settle ms':>9} {'chars/s (median)':>17} {'exact rounds':>13}")
        for gap, settle in SETTINGS:
            rates, exact = [], 0
            for _ in range(args.rounds):
                with FocusTarget() as target:
                    started = time.monotonic()
                    subprocess.run([TYPE_TEXT, "--key-gap-us", str(gap), "--settle-ms", str(settle), text],
                                   check=True, capture_output=True, timeout=600)
                    rates.append(len(text) / (time.monotonic() - started))
                    exact += target.text() == text
            rates.sort()
            print(f"{gap:>7} {settle:>9} {rates[len(rates) // 2]:>17.0f} {exact:>6}/{args.rounds}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
