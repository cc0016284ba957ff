"""The typing tests' target: a GTK window whose text entry has the keyboard focus
(focus_entry.cpp), driven over its standard input."""
import os
import queue
import subprocess
import threading
import time
from pathlib import Path

BUILD = Path(__file__).resolve().parents[3] / "build"
FOCUS_ENTRY = os.environ.get("LUMARO_E2E_FOCUS_ENTRY", str(BUILD / "native" / "lumaro-focus-entry-e2e"))
TYPE_TEXT = os.environ.get("LUMARO_E2E_TYPE_TEXT", str(BUILD / "native" / "lumaro-type-text-e2e"))


# What every typist must type exactly: (pieces typed one call each, what the entry then holds, name).
SCRIPTS = [
    (["Über Ünïcödé, café ÉÀÇ"], "Über Ünïcödé, café ÉÀÇ", "accented_capitals_keep_their_case"),
    (["नमस्ते दुनिया"], "नमस्ते दुनिया", "devanagari"),
    (["ok 🙂 👍🏽"], "ok 🙂 👍🏽", "emoji_with_a_skin_tone"),
    (["Grüße ", "नमस्ते ", "🙂"], "Grüße नमस्ते 🙂", "pieces_of_one_dictation_in_order"),
    (["a\tb\nc\x1b\x7f"], "abc", "control_characters_are_never_sent"),
]


class FocusTarget:
    """Started, it waits until its entry has the focus."""

    def __init__(self, title="Typing Target", env=None):
        self.process = subprocess.Popen([FOCUS_ENTRY, title], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env, text=True, encoding="utf-8", bufsize=1)
        self.lines = queue.Queue()
        self.enters = 0  # counted apart, as expect() passes over the lines it was not waiting for
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("FOCUSED", timeout=30)

    def _read(self):
        for line in self.process.stdout:
            if line == "ENTER\n":
                self.enters += 1
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, wanted, timeout=20):
        """Waits for the line `wanted` (or one starting with it); gives that line."""
        while True:
            line = self.lines.get(timeout=timeout)
            if line is None:
                raise AssertionError(f"the target ended before saying {wanted!r}")
            if line.startswith(wanted):
                return line

    def said(self, wanted):
        """Whether `wanted` is among the lines it has printed so far."""
        found = False
        while not self.lines.empty():
            line = self.lines.get_nowait()
            found = found or line == wanted
        return found

    def text(self):
        self.process.stdin.write("text\n")
        self.process.stdin.flush()
        return self.expect("TEXT ")[len("TEXT "):]

    def copy(self, text):
        """The user's own clipboard: `text`, and a second form that only this program knows."""
        self.process.stdin.write(f"copy {text}\n")
        self.process.stdin.flush()

    def clipboard(self):
        """(text, second form) now on the clipboard."""
        self.process.stdin.write("clipboard\n")
        self.process.stdin.flush()
        return tuple(self.expect("CLIPBOARD ")[len("CLIPBOARD "):].split("\t"))

    def text_once(self, expected, timeout=20):
        """The entry's text once it is `expected`, or as it stands after `timeout`: a
        window may read its last keys after the typist has ended."""
        deadline = time.monotonic() + timeout
        text = self.text()
        while text != expected and time.monotonic() < deadline:
            time.sleep(0.05)
            text = self.text()
        return text

    def focus(self):
        self.process.stdin.write("focus\n")
        self.process.stdin.flush()
        self.expect("FOCUSED")

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
