"""A long recording opened by path in the real window, as a user would: the peak memory of the
app's process, its web process and the daemon, the page's longest stall, the time to the first
segment and the cancel latency. Run under a display, after building:

    xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/python3 native/bench/long_file_bench.py \\
        --vocabulary ~/.cache/whisper/multilingual.tiktoken --minutes 60 180

The audio is noise (ffmpeg's anoisesrc) and the model a random-weight checkpoint of the real tiny
size (written by `lumaro-whisper bench`), both kept in --dir. The page's stall is the longest gap
between turns of a 10 ms timer, less the 10 ms, from the job's first progress event to the end.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from selenium.webdriver.common.by import By  # noqa: E402

from conftest import AppSession  # noqa: E402
from gtk_dialogs import open_location  # noqa: E402
from processes import daemon_of, status_kib, window_processes  # noqa: E402

WATCH = """
window.__bench = {stall: 0, stalls: [], started: null, firstSegment: null, cancelled: null, answered: null};
let last = performance.now();
(function tick() {
  const now = performance.now();
  // From the job's start: before it the native file dialog covers the window.
  if (window.__bench.started !== null) window.__bench.stall = Math.max(window.__bench.stall, now - last - 10);
  if (now - last > 60) window.__bench.stalls.push([Math.round(last), Math.round(now - last)]);
  last = now;
  setTimeout(tick, 10);
})();
window.addEventListener('lumaro:progress', () => { window.__bench.started ??= performance.now(); });
window.addEventListener('lumaro:segment', () => { window.__bench.firstSegment ??= performance.now(); });
new MutationObserver(() => {
  const status = document.querySelector('[data-testid=status-text]');
  if (window.__bench.cancelled !== null && status?.textContent.startsWith('Transcription cancelled'))
    window.__bench.answered ??= performance.now();
}).observe(document.body, {childList: true, subtree: true, characterData: true});
"""

CANCEL = """
const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Cancel');
window.__bench.cancelled = performance.now();
button.click();
"""


def poll(driver, script, timeout, explain=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = driver.execute_script(script)
        if value is not None:
            return value
        time.sleep(0.5)
    raise SystemExit(f"timed out waiting for: {script}" + (f" ({driver.execute_script(explain)})" if explain else ""))


def prepare(args):
    models = os.path.join(args.dir, "home", ".cache", "whisper")
    os.makedirs(models, exist_ok=True)
    checkpoint = os.path.join(args.dir, "bench-tiny.pt")
    if not os.path.exists(checkpoint):
        subprocess.run([args.whisper, "bench", "--sizes", "tiny", "--dir", args.dir, "--tokens", "1"],
                       check=True, stdout=subprocess.DEVNULL)
    shutil.copyfile(checkpoint, os.path.join(models, "tiny.pt"))
    shutil.copyfile(args.vocabulary, os.path.join(models, "multilingual.tiktoken"))


def noise(args, minutes):
    audio = os.path.join(args.dir, f"noise-{minutes:g}min.wav")
    if not os.path.exists(audio):
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        f"anoisesrc=r=16000:a=0.1:d={minutes * 60:g}", "-ac", "1", "-c:a", "pcm_s16le", audio],
                       check=True)
    return audio


def run(args, minutes):
    audio = noise(args, minutes)
    data = tempfile.mkdtemp(prefix="lumaro-long-bench-")
    os.environ["LUMARO_WHISPER_BIN"] = args.whisper
    session = AppSession(args.app, os.path.join(args.dir, "home"), data)
    try:
        driver = session.driver
        driver.execute_script("localStorage.setItem('lumaro_voice_default_model', 'tiny')")
        driver.refresh()
        poll(driver, "return document.querySelector('[data-testid=status-text]') ? true : null", 30)
        driver.execute_script(WATCH)
        processes = window_processes(session)
        driver.find_element(By.XPATH, "//button[normalize-space()='Open Audio']").click()
        open_location("Open Audio", audio)
        first = poll(driver, "return window.__bench.firstSegment", 1800)
        time.sleep(args.cancel_after)
        driver.execute_script(CANCEL)
        poll(driver, "return window.__bench.answered", 120,
             "return document.querySelector('[data-testid=status-text]').textContent")
        bench = driver.execute_script("return window.__bench")
        daemon = daemon_of(processes["app"])
        peaks = {role: status_kib(pid, "VmHWM") for role, pid in processes.items()}
        peaks["daemon"] = status_kib(daemon, "VmHWM") if daemon else None
    finally:
        session.quit()
        shutil.rmtree(data, ignore_errors=True)
    if args.verbose:
        print("stalls over 50 ms [page time, ms]:", bench["stalls"], "started", bench["started"],
              "first segment", first, "cancelled", bench["cancelled"])
    mb = {role: "-" if kib is None else f"{kib / 1024:.0f}" for role, kib in peaks.items()}
    print(f"| {minutes:g} min | {mb['app']} | {mb['web']} | {mb['daemon']} | {bench['stall']:.0f} | "
          f"{(first - bench['started']) / 1000:.1f} | {bench['answered'] - bench['cancelled']:.0f} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", default=os.path.join(REPO, "build", "lumaro-voice"))
    parser.add_argument("--whisper", default=os.path.join(REPO, "build", "lumaro-whisper"))
    parser.add_argument("--dir", default="/var/tmp/lumaro-long-bench")
    parser.add_argument("--vocabulary", required=True, help="multilingual.tiktoken")
    parser.add_argument("--cancel-after", type=float, default=5, help="seconds after the first segment")
    parser.add_argument("--verbose", action="store_true", help="also list the page's stalls over 50 ms")
    parser.add_argument("--minutes", type=float, nargs="+", default=[60, 180])
    args = parser.parse_args()
    prepare(args)
    print(f"random-weight tiny, noise; {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    print("| audio | app peak MB | web process peak MB | daemon peak MB | longest page stall ms | "
          "first segment s | cancel ms |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for minutes in args.minutes:
        run(args, minutes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
