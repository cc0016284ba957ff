"""Dictation end to end on real parts: the app's own recorder hears espeak-ng speech played into a
private PulseAudio null sink, its own engine daemon transcribes it (a small fixture checkpoint),
and XTest types it into a GTK entry that has the focus.

Skipped, saying why, where the shared fixtures are missing; under CI a missing audio server fails."""
from conftest import unavailable
from focus_target import FocusTarget
from real_dictation import real_dictation, speech
from test_full_app import APP, CHECKPOINT, VOCABULARY, WHISPER_BIN, check_recording, workspace  # noqa: F401 (the fixture)


def test_spoken_words_are_typed_exactly_as_stop_prints_them(workspace):  # noqa: F811
    root = workspace
    words = speech(root / "speech.wav", "testing one two three, dictation into another window")
    with real_dictation(root, APP, WHISPER_BIN, CHECKPOINT, VOCABULARY) as (dictation, problem):
        if problem:
            unavailable(problem)
        with FocusTarget(env=dictation.env) as target:
            assert dictation.status() == {"state": "idle", "backend": "x11-xtest"}
            started = dictation.dictate("start")
            assert (started.returncode, started.stderr) == (0, "")
            assert dictation.status()["state"] == "listening"
            dictation.play(words)
            stopped = dictation.dictate("stop")
            assert stopped.returncode == 0, stopped.stderr
            typed = stopped.stdout.removesuffix("\n")
            assert typed.strip() != "", "the engine heard nothing"
            assert target.text() == typed
            assert dictation.status()["state"] == "idle"
    # What the recorder captured is the speech, not silence.
    check_recording(dictation.wav)
