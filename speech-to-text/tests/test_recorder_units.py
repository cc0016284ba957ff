"""The recorder's pieces that need no audio device: the WAV file, the format conversion, the device argument."""

import argparse
import array
import os
import subprocess
import sys
import wave

import pytest
from conftest import SCRIPTS_DIR, read_wav_header


def frames_of(values):
    return array.array("h", values).tobytes()


def samples_of(data):
    return array.array("h", data).tolist()


def test_wav_is_complete_before_any_audio(recorder_module, tmp_path):
    path = tmp_path / "mic.wav"
    with recorder_module.WavSink(str(path)):
        # Read while still open: a recorder killed now must leave a valid file.
        assert read_wav_header(path) == 0
    assert read_wav_header(path) == 0


def test_wav_header_follows_every_block(recorder_module, tmp_path):
    path = tmp_path / "mic.wav"
    with recorder_module.WavSink(str(path)) as sink:
        sink.write(frames_of([1, -2, 3]))
        assert read_wav_header(path) == 3
        sink.write(b"")
        sink.write(frames_of([32767, -32768]))
        assert read_wav_header(path) == 5
    assert read_wav_header(path) == 5
    with wave.open(str(path)) as wav:
        assert samples_of(wav.readframes(10)) == [1, -2, 3, 32767, -32768]


def test_wav_replaces_a_previous_recording(recorder_module, tmp_path):
    path = tmp_path / "mic.wav"
    path.write_bytes(b"x" * 5000)
    with recorder_module.WavSink(str(path)) as sink:
        sink.write(frames_of([7]))
    assert read_wav_header(path) == 1


def test_wav_refuses_to_follow_a_symlink(recorder_module, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    link = tmp_path / "mic.wav"
    link.symlink_to(victim)
    with pytest.raises(OSError):
        recorder_module.WavSink(str(link))
    assert victim.read_text() == "keep me"


CONVERSIONS = [
    # (name, rate, channels, blocks of interleaved input, expected 16 kHz mono output)
    ("mono_16k_unchanged", 16000, 1, [[5, -5, 100]], [5, -5, 100]),
    ("mono_32k_every_other", 32000, 1, [[0, 1, 2, 3, 4, 5, 6, 7]], [0, 2, 4, 6]),
    ("mono_48k_every_third", 48000, 1, [[9, 0, 0, 8, 0, 0, 7, 0, 0]], [9, 8, 7]),
    ("stereo_averaged", 16000, 2, [[100, 300, -100, -300, 5, 6]], [200, -200, 5]),
    ("mono_8k_interpolated", 8000, 1, [[0, 100, 200]], [0, 50, 100, 150, 200]),
    ("split_blocks_join_seamlessly", 32000, 1, [[0, 1, 2], [3, 4, 5, 6, 7]], [0, 2, 4, 6]),
    ("upsampling_across_blocks", 8000, 1, [[0, 100], [200]], [0, 50, 100, 150, 200]),
    ("partial_frame_dropped", 16000, 2, [[10, 20, 30]], [15]),
]


@pytest.mark.parametrize(
    "rate, channels, blocks, expected",
    [row[1:] for row in CONVERSIONS],
    ids=[row[0] for row in CONVERSIONS],
)
def test_downmixer(recorder_module, rate, channels, blocks, expected):
    mixer = recorder_module.Downmixer(rate, channels)
    out = []
    for block in blocks:
        out += samples_of(mixer.convert(frames_of(block)))
    assert out == expected


@pytest.mark.parametrize(
    "text, expected",
    [("default", None), ("0", 0), ("3", 3), ("12", 12)],
)
def test_device_argument(recorder_module, text, expected):
    assert recorder_module.parse_device(text) == expected


@pytest.mark.parametrize("text", ["", "Default", "-1", "3.0", "two", " 3"])
def test_device_argument_refused(recorder_module, text):
    with pytest.raises(argparse.ArgumentTypeError):
        recorder_module.parse_device(text)


def test_library_noise_on_stdout_goes_to_stderr(tmp_path):
    # What a C library below PortAudio would do: write straight to fd 1.
    program = (
        "import os, sys; sys.path.insert(0, sys.argv[1]); import recorder\n"
        "out = recorder.claim_stdout()\n"
        "os.write(1, b'ALSA lib noise\\n')\n"
        "recorder.answer(out, {'devices': []}, 0)\n"
    )
    ran = subprocess.run([sys.executable, "-c", program, str(SCRIPTS_DIR)], capture_output=True, timeout=60)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == b'{"devices": []}\n'
    assert ran.stderr == b"ALSA lib noise\n"


class FakePyAudio:
    """The parts of the pyaudio module and a PyAudio object that open_stream uses."""

    paInt16 = 8
    paContinue = 0

    def __init__(self, devices, accepts):
        self.devices = devices  # index -> (defaultSampleRate, maxInputChannels)
        self.accepts = accepts  # the (rate, channels) pairs that open
        self.opened = []

    def get_device_count(self):
        return len(self.devices)

    def get_device_info_by_index(self, index):
        rate, channels = self.devices[index]
        return {"defaultSampleRate": float(rate), "maxInputChannels": channels}

    def get_default_input_device_info(self):
        return self.get_device_info_by_index(0)

    def open(self, rate, channels, input_device_index, **options):
        assert options["input"] and options["format"] == self.paInt16
        self.opened.append((rate, channels))
        if (rate, channels) not in self.accepts:
            raise OSError(-9997, "Invalid sample rate")
        return "stream"


OPEN_ROWS = [
    # (name, device, devices, accepted formats, expected opens, converts)
    ("default_at_16k", None, [(44100, 2)], [(16000, 1)], [(16000, 1)], False),
    ("index_at_16k", 1, [(44100, 2), (48000, 1)], [(16000, 1)], [(16000, 1)], False),
    ("hardware_falls_back_to_its_format", 0, [(48000, 2)], [(48000, 2)], [(16000, 1), (48000, 2)], True),
    ("many_channels_read_as_stereo", 0, [(44100, 8)], [(44100, 2)], [(16000, 1), (44100, 2)], True),
]


@pytest.mark.parametrize(
    "device, devices, accepts, opens, converts", [row[1:] for row in OPEN_ROWS], ids=[row[0] for row in OPEN_ROWS]
)
def test_open_stream(recorder_module, device, devices, accepts, opens, converts):
    fake = FakePyAudio(devices, accepts)
    stream, convert = recorder_module.open_stream(fake, fake, device, None)
    assert stream == "stream"
    assert fake.opened == opens
    block = array.array("h", [100, 300] * 6).tobytes()
    assert (convert(block) != block) == converts


REFUSED_ROWS = [
    ("unknown_index_opens_nothing", 2, [(16000, 1)], [(16000, 1)], []),
    ("output_only_device_opens_nothing", 0, [(16000, 0)], [(16000, 1)], []),
    ("own_format_is_16k_mono_too", 0, [(16000, 1)], [], [(16000, 1)]),
    ("fallback_refused_gives_first_error", 0, [(48000, 2)], [], [(16000, 1), (48000, 2)]),
]


@pytest.mark.parametrize(
    "device, devices, accepts, opens", [row[1:] for row in REFUSED_ROWS], ids=[row[0] for row in REFUSED_ROWS]
)
def test_open_stream_refused(recorder_module, device, devices, accepts, opens):
    fake = FakePyAudio(devices, accepts)
    with pytest.raises((OSError, ValueError)) as raised:
        recorder_module.open_stream(fake, fake, device, None)
    assert fake.opened == opens
    if opens:
        assert recorder_module.describe(raised.value) == "Invalid sample rate"


class Lines:
    def __init__(self):
        self.said = []

    def say(self, line):
        self.said.append(line)


@pytest.mark.parametrize(
    "samples, expected",
    [
        ([0] * 1600, ["LEVEL -120.0 -120.0"]),
        ([16384] * 1600, ["LEVEL -6.0 -6.0"]),
        ([32767, -32768] * 800, ["LEVEL -0.0 0.0"]),
        ([1] * 1600, ["LEVEL -90.3 -90.3"]),
        ([8192] * 800 + [0] * 800, ["LEVEL -15.1 -12.0"]),
        ([16384] * 1599, []),
        ([16384] * 3200, ["LEVEL -6.0 -6.0", "LEVEL -6.0 -6.0"]),
    ],
    ids=["silence", "half_scale", "full_square", "one_step", "half_quiet", "too_short", "two_tenths"],
)
def test_level_meter_says_one_line_per_tenth_of_a_second(recorder_module, samples, expected):
    lines = Lines()
    meter = recorder_module.LevelMeter(lines)
    frames = array.array("h", samples)
    if sys.byteorder == "big":
        frames.byteswap()
    # Fed in blocks of 512 frames, as the stream delivers them.
    data = frames.tobytes()
    for start in range(0, len(data), 1024):
        meter.add(data[start : start + 1024])
    assert lines.said == expected


def test_reporter_falls_silent_once_nobody_reads(recorder_module):
    read_end, write_end = os.pipe()
    os.close(read_end)
    out = os.fdopen(write_end, "w")
    reporter = recorder_module.Reporter(out)
    reporter.say("READY")  # broken pipe: no exception
    reporter.say("LEVEL -120.0 -120.0")
    out.close()  # nor when the file closes, with the failed line still in its buffer


@pytest.mark.parametrize(
    ("blocks", "expected_frames", "expected_mix", "rest"),
    [
        # Frames wait for the other channel; a mono mix goes beside them for the meter.
        ([(0, [100, 200, 300]), (1, [-100, 0])], [100, -100, 200, 0], [0, 100], [300, 0]),
        # One input alone never gets further ahead than the skew allowed: past it, silence on the other.
        ([(0, [7] * 4003)], [7, 0, 7, 0, 7, 0], [3, 3, 3], [7, 0] * 4000),
        ([], [], [], []),
    ],
    ids=["waits_for_both", "skew_capped", "nothing"],
)
def test_channel_joiner(recorder_module, blocks, expected_frames, expected_mix, rest):
    assert recorder_module.MAX_SKEW_FRAMES == 4000
    joiner = recorder_module.ChannelJoiner(2)
    frames, mixed = [], []
    for side, values in blocks:
        got_frames, got_mix = joiner.add(side, frames_of(values))
        frames += samples_of(got_frames)
        mixed += samples_of(got_mix)
    assert frames == expected_frames
    assert mixed == expected_mix
    assert samples_of(joiner.finish()[0]) == rest


@pytest.mark.parametrize(
    ("defaults", "expected"),
    [
        (("speakers", "usb_mic"), ("usb_mic", "speakers.monitor")),
        # The default input is a monitor, or names nothing listed: the first microphone, the first monitor.
        (("gone", "headset.monitor"), ("builtin_mic", "headset.monitor")),
    ],
    ids=["the_defaults", "first_of_each"],
)
def test_microphone_and_monitor(recorder_module, defaults, expected):
    sources = [
        {"name": "builtin_mic", "monitor": False, "output": ""},
        {"name": "usb_mic", "monitor": False, "output": ""},
        {"name": "headset.monitor", "monitor": True, "output": "headset"},
        {"name": "speakers.monitor", "monitor": True, "output": "speakers"},
    ]
    assert recorder_module.microphone_and_monitor(sources, defaults) == expected


def test_microphone_and_monitor_needs_both(recorder_module):
    with pytest.raises(ValueError, match="needs a PulseAudio or PipeWire sound server with a microphone and an output"):
        recorder_module.microphone_and_monitor([{"name": "m", "monitor": False, "output": ""}], ("", ""))
