#!/usr/bin/env python3
"""Stands in for the transcription daemon in the benchmark: answers each
request line with the CLOCK_MONOTONIC time, in nanoseconds, at which it arrived."""
import json
import sys
import time


def main() -> int:
    for line in sys.stdin:
        arrived = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        request = json.loads(line)
        print("RESULT:" + json.dumps({"arrived_ns": arrived, "audio_path": request["audio_path"]}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
