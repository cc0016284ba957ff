"""Prints what the command bridge costs on top of WebKit's own message round trip.

Run under a display, after building (the test build of the app has a raw
WebKit handler to compare against):

    xvfb-run -a /usr/bin/python3 native/bench/bridge_bench.py [build/native/lumaro-voice-e2e]

Figures: round-trip latency over 1000 calls (p50, p99 of batches of ten), and the time and the
app's peak memory (VmHWM of the UI process) to pass a 100 MB string argument.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from conftest import AppSession  # noqa: E402

LATENCY_SCRIPT = """
const [mode, count, done] = arguments;
const call = mode === 'bridge'
  ? () => window.__LUMARO_BRIDGE__.invoke('get_model_folder_path', {})
  : () => window.webkit.messageHandlers.raw.postMessage(null);
// The page's clock is coarse (whole milliseconds here), so calls are timed
// in batches of ten and each batch gives one per-call figure.
(async () => {
  for (let i = 0; i < 50; i++) await call();
  const times = [];
  for (let batch = 0; batch < count / 10; batch++) {
    const start = performance.now();
    for (let i = 0; i < 10; i++) await call();
    times.push((performance.now() - start) / 10);
  }
  times.sort((a, b) => a - b);
  done([times[Math.floor(times.length * 0.5)], times[Math.floor(times.length * 0.99)]]);
})();
"""

BIG_SCRIPT = """
const [mode, size, done] = arguments;
const big = 'a'.repeat(size);
const start = performance.now();
const call = mode === 'bridge'
  ? window.__LUMARO_BRIDGE__.invoke('start_native_recording', {deviceIndex: big})
  : window.webkit.messageHandlers.raw.postMessage(big);
call.then(() => done(['ok', performance.now() - start]),
          (e) => done([String(e).slice(0, 80), performance.now() - start]));
"""


def ui_process_memory(binary):
    """VmRSS and VmHWM in MB of the app's own (UI) process."""
    pid = subprocess.run(["pgrep", "-n", "-f", binary], capture_output=True, text=True).stdout.split()[0]
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0]) / 1024
    return figures


def measure(binary, mode, size):
    root = tempfile.mkdtemp(prefix="lumaro-bench-")
    os.makedirs(os.path.join(root, "home"))
    session = AppSession(binary, os.path.join(root, "home"), os.path.join(root, "data"))
    try:
        session.driver.set_script_timeout(300)
        p50, p99 = session.driver.execute_async_script(LATENCY_SCRIPT, mode, 1000)
        before = ui_process_memory(binary)
        outcome, big_ms = session.driver.execute_async_script(BIG_SCRIPT, mode, size)
        after = ui_process_memory(binary)
    finally:
        session.quit()
    return p50, p99, big_ms, outcome, before["VmRSS"], after["VmHWM"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("binary", nargs="?", default=os.path.join(here, "..", "..", "build", "native", "lumaro-voice-e2e"))
    parser.add_argument("--megabytes", type=int, default=100)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    size = args.megabytes * 1000 * 1000
    rows = {mode: measure(binary, mode, size) for mode in ("raw", "bridge")}
    print(f"{'':8}{'p50 ms':>9}{'p99 ms':>9}{f'{args.megabytes} MB arg s':>14}{'RSS before MB':>15}{'peak MB':>9}")
    for mode, (p50, p99, big_ms, outcome, rss, hwm) in rows.items():
        print(f"{mode:8}{p50:9.3f}{p99:9.3f}{big_ms / 1000:14.2f}{rss:15.0f}{hwm:9.0f}   ({outcome})")
    raw, ours = rows["raw"], rows["bridge"]
    print(f"bridge / raw: p50 {ours[0] / raw[0]:.2f}x, p99 {ours[1] / raw[1]:.2f}x, "
          f"big argument time {ours[2] / raw[2]:.2f}x, peak memory {ours[5] / raw[5]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
