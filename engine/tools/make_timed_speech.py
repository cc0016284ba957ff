#!/usr/bin/env python3
"""Speech with known word times, for `lumaro-whisper bench-live --ideal`: espeak-ng speaks each word
on its own, the words are trimmed to their voiced part and joined with short pauses (longer after a
sentence), and the result is written as a 16 kHz mono WAV beside a TSV of `start<TAB>end<TAB>word`
in seconds.

    python3 engine/tools/make_timed_speech.py /var/tmp/speech/timed --seconds 120
"""

import argparse
import array
import subprocess
import sys
import wave

TEXT = ("The meeting started at nine in the morning. We talked about the budget for next year, and the "
        "team agreed to move the release to the spring. Then we discussed the new office, which will open "
        "in March. Everyone should bring their laptop on Monday. The weather was cold but the coffee was "
        "good, so nobody complained about the long agenda. ")
RATE = 16000
WORD_GAP = 0.08
SENTENCE_GAP = 0.5


def spoken(word: str) -> array.array:
    wav = subprocess.run(["espeak-ng", "--stdout", word], check=True, capture_output=True).stdout
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", "pipe:0", "-ar", str(RATE), "-ac", "1",
                          "-f", "s16le", "pipe:1"], input=wav, check=True, capture_output=True).stdout
    samples = array.array("h")
    samples.frombytes(pcm)
    # espeak-ng pads a word with silence; its edges would blur the word times.
    frame = RATE // 100
    loud = [i for i in range(0, len(samples), frame) if max(map(abs, samples[i:i + frame]), default=0) > 500]
    if not loud:
        return array.array("h")
    return samples[loud[0]:loud[-1] + frame]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("stem", help="writes STEM.wav and STEM.tsv")
    parser.add_argument("--seconds", type=float, default=120)
    args = parser.parse_args()

    cache: dict[str, array.array] = {}
    audio = array.array("h")
    rows = []
    words = TEXT.split()
    i = 0
    while len(audio) < args.seconds * RATE:
        word = words[i % len(words)]
        i += 1
        if word not in cache:
            cache[word] = spoken(word.strip(".,"))
        start = len(audio) / RATE
        audio.extend(cache[word])
        rows.append(f"{start:.3f}\t{len(audio) / RATE:.3f}\t{word.strip('.,')}")
        gap = SENTENCE_GAP if word.endswith(".") else WORD_GAP
        audio.extend([0] * int(gap * RATE))
    audio = audio[:int(args.seconds * RATE)]
    rows = [r for r in rows if float(r.split("\t")[1]) <= args.seconds]

    with wave.open(args.stem + ".wav", "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(audio.tobytes())
    with open(args.stem + ".tsv", "w", encoding="utf-8") as out:
        out.write("\n".join(rows) + "\n")
    print(f"{args.stem}.wav: {len(audio) / RATE:.1f} s, {len(rows)} words", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
