"""Transcription daemon launcher: replaces itself with the native engine's `lumaro-whisper daemon`.

The app starts this script with the Whisper environment's interpreter and then speaks the daemon
protocol over standard input and output: one JSON request a line, one "RESULT:" or "ERROR:" reply
a request. The engine binary is <this folder>/../build/lumaro-whisper in a source tree and
<this folder>/../lumaro-whisper in an installed copy, unless the environment variable
LUMARO_WHISPER_BIN names another. The script's own arguments (the app passes --no-download and
--model-dir with its model folder) are handed on to the daemon unchanged.
"""

import os
import sys


def engine_binary() -> str:
    override = os.environ.get("LUMARO_WHISPER_BIN")
    if override:
        return override
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.normpath(os.path.join(here, "..", "build", "lumaro-whisper"))
    installed = os.path.normpath(os.path.join(here, "..", "lumaro-whisper"))
    # The source tree's build wins, so a stray installed copy never shadows what was just built.
    return installed if os.path.isfile(installed) and not os.path.exists(built) else built


def main() -> int:
    binary = engine_binary()
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        print(
            f"transcribe_daemon: the Whisper engine {binary!r} is missing or not executable; "
            "build it (cmake --build build --target lumaro-whisper) or set LUMARO_WHISPER_BIN",
            file=sys.stderr,
        )
        return 1
    try:
        os.execv(binary, [binary, "daemon", *sys.argv[1:]])
    except OSError as error:
        print(f"transcribe_daemon: cannot start {binary!r}: {error}", file=sys.stderr)
        return 1
    return 1  # not reached: execv replaced this process


if __name__ == "__main__":
    sys.exit(main())
