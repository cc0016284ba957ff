"""The recorder against PipeWire's PulseAudio server: the sources listed, and the microphone recorded
with the computer's sound, as under PulseAudio itself (test_recorder_audio_server.py)."""

import pytest
import test_recorder_audio_server as under_pulseaudio
from audio_server import PipeWireServer

SKIP_REASON = "no PipeWire server can run here"


@pytest.fixture(scope="module")
def server():
    yield from under_pulseaudio.running(PipeWireServer, PipeWireServer.PROGRAMS, SKIP_REASON)


@pytest.fixture(scope="module")
def speech_wav(server, tmp_path_factory):
    return under_pulseaudio.spoken(server, tmp_path_factory.mktemp("speech"))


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
