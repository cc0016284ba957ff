#!/usr/bin/env python3
"""`lumaro-whisper batch` over many short files against one `lumaro-whisper transcribe` run a file:
wall time of each way, interleaved round by round, and their ratio.

    python3 engine/tools/bench_batch.py --vocabulary /path/to/multilingual.tiktoken
    python3 engine/tools/bench_batch.py --vocabulary … --files 50 --seconds 5 --rounds 3 --threads 2

The model is a random-weight checkpoint of the real tiny size (written by `lumaro-whisper bench`),
or --checkpoint; the files are --seconds of espeak-ng speech each (noise when espeak-ng is missing).
Random weights decode every window to its token limit, so a file costs about what a real model's
busiest window does; the fixed costs batch saves (starting the process, reading the checkpoint, the
vocabulary) are the same as with a real model.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time


def make_inputs(folder: str, files: int, seconds: float) -> list:
    os.makedirs(folder, exist_ok=True)
    paths = []
    have_espeak = shutil.which("espeak-ng") is not None
    for i in range(files):
        path = os.path.join(folder, f"clip{i:03d}.wav")
        paths.append(path)
        if os.path.exists(path):
            continue
        raw = path + ".raw.wav"
        if have_espeak:
            subprocess.run(["espeak-ng", "-w", raw, f"Recording number {i}. The archive keeps every tape we have."],
                           check=True)
            source = ["-i", raw]
        else:
            source = ["-f", "lavfi", "-i", f"anoisesrc=r=16000:a=0.1:d={seconds:g}"]
        # Padded or cut to the same length, 16 kHz mono.
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *source, "-af", f"apad=whole_dur={seconds:g}",
                        "-t", f"{seconds:g}", "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", path], check=True)
        if os.path.exists(raw):
            os.remove(raw)
    return paths


def timed(argv: list) -> float:
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.normpath(os.path.join(here, "..", "..", "build", "lumaro-whisper")))
    parser.add_argument("--dir", default="/var/tmp/lumaro-batch-bench")
    parser.add_argument("--files", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--checkpoint", help="default: a random-weight checkpoint of the real tiny size")
    parser.add_argument("--vocabulary", required=True, help="multilingual.tiktoken (gpt2.tiktoken for .en models)")
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    checkpoint = args.checkpoint or os.path.join(args.dir, "bench-tiny.pt")
    if not os.path.exists(checkpoint):
        subprocess.run([args.binary, "bench", "--sizes", "tiny", "--dir", args.dir, "--tokens", "1"],
                       check=True, stdout=subprocess.DEVNULL)
    models = os.path.join(args.dir, "models")
    os.makedirs(models, exist_ok=True)
    shutil.copyfile(args.vocabulary, os.path.join(models, os.path.basename(args.vocabulary)))
    inputs = make_inputs(os.path.join(args.dir, "in"), args.files, args.seconds)
    common = ["--model", checkpoint, "--model_dir", models, "--language", "en", "--threads", str(args.threads),
              "--temperature_increment_on_fallback", "None", "--output_format", "json"]

    batch_times, single_times = [], []
    for r in range(args.rounds):
        out = os.path.join(args.dir, f"out-{r}")
        for way in ("-batch", "-single"):
            shutil.rmtree(out + way, ignore_errors=True)
        report = os.path.join(args.dir, f"report-{r}.jsonl")

        def batch() -> float:
            return timed([args.binary, "batch", os.path.join(args.dir, "in"), "--output_dir", out + "-batch",
                          "--report", report, *common])

        def singles() -> float:
            return sum(timed([args.binary, "transcribe", path, "--output_dir", out + "-single", *common])
                       for path in inputs)

        # Alternated, so that a change in the machine's load falls on both.
        if r % 2 == 0:
            batch_times.append(batch())
            single_times.append(singles())
        else:
            single_times.append(singles())
            batch_times.append(batch())
        with open(report, encoding="utf-8") as lines:
            statuses = [json.loads(line)["status"] for line in lines if line.strip()]
        if statuses.count("done") != args.files:
            print(f"round {r}: batch did {statuses.count('done')} of {args.files} files", file=sys.stderr)
            return 1
        print(f"round {r}: batch {batch_times[-1]:.2f} s, {args.files} transcribe runs {single_times[-1]:.2f} s",
              flush=True)

    b, s = statistics.median(batch_times), statistics.median(single_times)
    audio = args.files * args.seconds
    print(f"{args.files} files of {args.seconds:g} s, {args.threads} threads, {args.rounds} rounds (medians):")
    print(f"  batch            {b:7.2f} s  {args.files / b:6.2f} files/s  {audio / b:6.1f} s of audio a second")
    print(f"  transcribe each  {s:7.2f} s  {args.files / s:6.2f} files/s  {audio / s:6.1f} s of audio a second")
    print(f"  transcribe each / batch: {s / b:.2f}; saved a file: {(s - b) / args.files * 1000:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
