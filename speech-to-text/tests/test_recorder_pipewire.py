"""The recorder against PipeWire's PulseAudio server: the sources listed, and the microphone recorded
with the computer's sound, as under PulseAudio itself (test_recorder_audio_server.py)."""

import shutil
import tempfile
from pathlib import Path

import pytest
import test_recorder_audio_server as under_pulseaudio
from audio_server import PipeWireServer

SKIP_REASON = "no PipeWire server can run here"


@pytest.fixture(scope="module")
def server():
    tools = (*PipeWireServer.PROGRAMS, "pactl", "paplay", "espeak-ng")
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        under_pulseaudio.unavailable(f"{SKIP_REASON}: {', '.join(missing)} not installed")
    runtime_dir = Path(tempfile.mkdtemp(prefix="lumaro-pipewire-"))
    audio = PipeWireServer(runtime_dir)
    try:
        problem = audio.start()
        if problem is not None:
            under_pulseaudio.unavailable(f"{SKIP_REASON}: {problem[0]}")
        yield audio
    finally:
        audio.stop()
        shutil.rmtree(runtime_dir, ignore_errors=True)


@pytest.fixture(scope="module")
def speech_wav(server, tmp_path_factory):
    path = tmp_path_factory.mktemp("speech") / "speech.wav"
    made = server.run("espeak-ng", "-w", str(path), "Testing the recorder. One, two, three, four, five.")
    assert made.returncode == 0, made.stderr
    return path


def test_the_microphone_and_the_computer_sound_are_listed(server, tmp_path):
    with under_pulseaudio.steady_microphone(server, tmp_path):
        status, document = under_pulseaudio.list_devices(server.env)
    assert status == 0, document
    names = [device["name"] for device in document["devices"]]
    # PipeWire describes a null sink by its name and media class.
    assert names[0] == "Remapped lumaro_voice.monitor source", names
    assert names[-1] == "Microphone + computer sound", names
    assert all(name.startswith("Computer sound (") for name in names[1:-1]), names


def test_microphone_and_computer_sound_land_in_their_own_channels(server, speech_wav, tmp_path):
    under_pulseaudio.test_microphone_and_computer_sound_land_in_their_own_channels(server, speech_wav, tmp_path)
