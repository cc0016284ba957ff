#!/usr/bin/env python3
"""lumaro-whisper serve against transcribe on 5 s clips: requests per second of a warm server (one
client, then two at once) and a request's time beside a whole `transcribe` run of the same clip and
settings, interleaved, with a random-weight checkpoint of the real tiny size (written by
`lumaro-whisper bench`).

    python3 engine/tools/bench_serve.py --vocabulary ../shared/whisper-assets/multilingual.tiktoken

Uploads go through curl, as a script would send them. Random weights decode the same tokens in both
paths, so the figures compare the paths, not a real model's speed.
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.normpath(os.path.join(here, "..", "..", "build", "lumaro-whisper")))
    parser.add_argument("--dir", default="/var/tmp/lumaro-serve-bench")
    parser.add_argument("--vocabulary", required=True, help="multilingual.tiktoken")
    parser.add_argument("--rounds", type=int, default=8, help="interleaved server request / transcribe pairs")
    parser.add_argument("--requests", type=int, default=8, help="requests for each throughput figure")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    models = os.path.join(args.dir, "models")
    os.makedirs(models, exist_ok=True)
    checkpoint = os.path.join(args.dir, "bench-tiny.pt")
    if not os.path.exists(checkpoint):
        subprocess.run([args.binary, "bench", "--sizes", "tiny", "--dir", args.dir, "--tokens", "1"],
                       check=True, stdout=subprocess.DEVNULL)
    for source, name in ((checkpoint, "tiny.pt"), (args.vocabulary, "multilingual.tiktoken")):
        target = os.path.join(models, name)
        if not os.path.exists(target):
            os.symlink(os.path.abspath(source), target)
    clip = os.path.join(args.dir, "clip-5s.wav")
    if not os.path.exists(clip):
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "anoisesrc=r=16000:a=0.1:d=5",
                        "-ac", "1", "-c:a", "pcm_s16le", clip], check=True)
    out_dir = os.path.join(args.dir, "out")
    os.makedirs(out_dir, exist_ok=True)

    server = subprocess.Popen([args.binary, "serve", "--port", "0", "--model_dir", models, "--threads",
                               str(args.threads), "--concurrency", "2"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()
        if not line.startswith("Listening on "):
            print(f"bench_serve: the server did not start ({line!r})", file=sys.stderr)
            return 1
        url = line.split()[-1] + "/v1/audio/transcriptions"

        def request(model: str = "tiny") -> bytes:
            return subprocess.run(["curl", "-s", "-F", f"file=@{clip}", "-F", f"model={model}", "-F",
                                   "language=en", "-F", "response_format=verbose_json", url],
                                  check=True, capture_output=True).stdout

        # The same upload naming a model that is not there: received, parsed and answered, with no
        # engine work, so its time is what the HTTP path adds to a request.
        def refused() -> bytes:
            return request("no-such-model")

        def transcribe() -> bytes:
            subprocess.run([args.binary, "transcribe", clip, "--model", "tiny", "--model_dir", models, "--language",
                            "en", "--output_format", "json", "--output_dir", out_dir, "--threads", str(args.threads)],
                           check=True, capture_output=True)
            with open(os.path.join(out_dir, "clip-5s.json"), "rb") as written:
                return written.read()

        def timed(work):
            start = time.perf_counter()
            result = work()
            return time.perf_counter() - start, result

        load_s, _ = timed(request)  # loads the model; every later request finds it loaded
        served, whole, http = [], [], []
        for _ in range(args.rounds):
            s, reply = timed(request)
            t, file = timed(transcribe)
            h, answer = timed(refused)
            if reply != file or b"model_not_found" not in answer:
                print("bench_serve: the server's reply differs from transcribe's file", file=sys.stderr)
                return 1
            served.append(s)
            whole.append(t)
            http.append(h)

        start = time.perf_counter()
        for _ in range(args.requests):
            request()
        one_client = args.requests / (time.perf_counter() - start)

        start = time.perf_counter()
        clients = [threading.Thread(target=lambda: [request() for _ in range(args.requests // 2)]) for _ in range(2)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        two_clients = (args.requests // 2 * 2) / (time.perf_counter() - start)
    finally:
        server.terminate()
        server.wait()

    def spread(values):
        return f"median {statistics.median(values):.3f} s (min {min(values):.3f}, max {max(values):.3f})"

    print(f"5 s clip, random-weight tiny, {args.threads} threads a transcription, {args.rounds} interleaved rounds")
    print(f"first request (model load included): {load_s:.3f} s")
    print(f"server request, warm:                {spread(served)}")
    print(f"transcribe, whole process:           {spread(whole)}")
    print(f"server / transcribe:                 {statistics.median(served) / statistics.median(whole):.3f}")
    print(f"HTTP path alone (upload, parse, reply): {spread(http)}"
          f", {statistics.median(http) / statistics.median(served) * 100:.1f} % of a warm request")
    print(f"requests per second, one client:     {one_client:.2f}")
    print(f"requests per second, two clients:    {two_clients:.2f} (--concurrency 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
