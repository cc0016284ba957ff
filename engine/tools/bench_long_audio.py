#!/usr/bin/env python3
"""Long audio through the daemon, as the app sends it: time to the first segment, cancel latency
and the daemon's peak memory, for a generated WAV of --minutes with a random-weight checkpoint of
the real tiny size (written by `lumaro-whisper bench`).

    python3 engine/tools/bench_long_audio.py --vocabulary /path/to/multilingual.tiktoken
    python3 engine/tools/bench_long_audio.py --minutes 180 --cancel-after 30 --dir /var/tmp/lumaro-long
    python3 engine/tools/bench_long_audio.py --minutes 180 --cancel-at 3 --dir /var/tmp/lumaro-long

--cancel-at cancels that many seconds after the request whatever the daemon is doing (reading the
audio, say), rather than --cancel-after seconds after the first segment.

The vocabulary file is copied beside the checkpoint (the daemon would otherwise download it).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time


def status_kib(pid: int, field: str = "VmHWM") -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.normpath(os.path.join(here, "..", "..", "build", "lumaro-whisper")))
    parser.add_argument("--dir", default="/var/tmp/lumaro-long-bench")
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--cancel-after", type=float, default=20, help="seconds after the first segment")
    parser.add_argument("--cancel-at", type=float, help="seconds after the request instead")
    parser.add_argument("--vocabulary", required=True, help="multilingual.tiktoken")
    args = parser.parse_args()

    home = os.path.join(args.dir, "home")
    cache = os.path.join(home, ".cache", "whisper")
    os.makedirs(cache, exist_ok=True)
    checkpoint = os.path.join(args.dir, "bench-tiny.pt")
    if not os.path.exists(checkpoint):
        subprocess.run([args.binary, "bench", "--sizes", "tiny", "--dir", args.dir, "--tokens", "1"],
                       check=True, stdout=subprocess.DEVNULL)
    shutil.copyfile(checkpoint, os.path.join(cache, "tiny.pt"))
    shutil.copyfile(args.vocabulary, os.path.join(cache, "multilingual.tiktoken"))
    audio = os.path.join(args.dir, f"noise-{args.minutes:g}min.wav")
    if not os.path.exists(audio):
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        f"anoisesrc=r=16000:a=0.1:d={args.minutes * 60:g}", "-ac", "1", "-c:a", "pcm_s16le", audio],
                       check=True)

    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LUMARO_WHISPER_DOWNLOAD_BASE": "http://127.0.0.1:9"}
    daemon = subprocess.Popen([args.binary, "daemon"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    request = {"audio_path": audio, "language": "en", "model_name": "tiny", "task": "transcribe"}
    sent = time.monotonic()
    daemon.stdin.write(json.dumps(request) + "\n")
    daemon.stdin.flush()
    first_segment = cancelled_at = first_window = None
    resident_at_first = -1
    timer = None
    if args.cancel_at is not None:
        def cancel_now():
            nonlocal cancelled_at
            cancelled_at = time.monotonic()
            daemon.send_signal(signal.SIGUSR1)
        timer = threading.Timer(args.cancel_at, cancel_now)
        timer.start()
    reply = ""
    for line in daemon.stdout:
        now = time.monotonic()
        # Printed once the audio is read and its log-mel computed, before the first window.
        if line.startswith("progress: window ") and first_window is None:
            first_window = now - sent
        if line.startswith("SEGMENT:") and first_segment is None:
            first_segment = now - sent
            resident_at_first = status_kib(daemon.pid, "VmRSS")
        if (args.cancel_at is None and first_segment is not None and cancelled_at is None
                and now - sent >= first_segment + args.cancel_after):
            daemon.send_signal(signal.SIGUSR1)
            cancelled_at = now
        if line.startswith("RESULT:"):
            reply = line.strip()
            break
    answered = time.monotonic()
    if timer is not None:
        timer.cancel()
    peak = status_kib(daemon.pid)
    daemon.stdin.close()
    daemon.wait()
    print(f"audio: {args.minutes:g} min of noise, random-weight tiny, {os.cpu_count()} cores")
    if first_window is not None:
        print(f"time to the first window (model, audio and log-mel ready): {first_window:.2f} s")
    print(f"time to first segment: {first_segment:.2f} s" if first_segment is not None else "no segment")
    if cancelled_at is not None:
        print(f"cancel latency: {(answered - cancelled_at) * 1000:.0f} ms ({reply[:60]})")
    else:
        print(f"finished before the cancel after {answered - sent:.1f} s")
    if resident_at_first >= 0:
        print(f"daemon resident at the first segment (VmRSS): {resident_at_first / 1024:.0f} MB")
    print(f"daemon peak memory (VmHWM): {peak / 1024:.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
