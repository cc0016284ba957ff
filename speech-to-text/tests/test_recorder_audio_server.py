"""The real recorder against a private PulseAudio server whose default source is a null sink's monitor.

Speech made by espeak-ng is played into the sink while the recorder captures its monitor. (A pipe
source fed from a FIFO would block unless fed at real-time pace; the monitor has no such trap.)
Where no server can run, every test here is skipped with the reason.
"""

import array
import contextlib
import json
import math
import os
import shutil
import signal
import subprocess
import tempfile
import time
import wave
from pathlib import Path

import pytest
from audio_server import PROCESS_LIMIT_S, SINK, AudioServer
from conftest import read_wav_header, recorder_command

SKIP_REASON = "no audio server can run here"


def unavailable(reason):
    # CI can install and start a sound server: there a missing one is a failure, not a skip.
    if os.environ.get("CI"):
        pytest.fail(f"{reason} (CI must be able to run these tests)")
    pytest.skip(reason)


def running(kind, tools, skip_reason):
    """A private server of `kind` for a module's tests, or the module skipped (failed under CI) with
    the reason it cannot run."""
    missing = [tool for tool in (*tools, "pactl", "paplay", "espeak-ng") if shutil.which(tool) is None]
    if missing:
        unavailable(f"{skip_reason}: {', '.join(missing)} not installed")
    runtime_dir = Path(tempfile.mkdtemp(prefix="lumaro-sound-"))  # mode 700, as the servers require
    audio = kind(runtime_dir)
    try:
        problem = audio.start()
        if problem is not None:
            unavailable(f"{skip_reason}: {problem[0]}")
        yield audio
    finally:
        audio.stop()
        shutil.rmtree(runtime_dir, ignore_errors=True)


def spoken(server, folder):
    path = folder / "speech.wav"
    made = server.run("espeak-ng", "-w", str(path), "Testing the recorder. One, two, three, four, five.")
    assert made.returncode == 0, made.stderr
    return path


@pytest.fixture(scope="module")
def server():
    yield from running(AudioServer, ["pulseaudio"], SKIP_REASON)


@pytest.fixture(scope="module")
def speech_wav(server, tmp_path_factory):
    return spoken(server, tmp_path_factory.mktemp("speech"))


def list_devices(env):
    listed = subprocess.run(recorder_command("list"), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=PROCESS_LIMIT_S)
    return listed.returncode, json.loads(listed.stdout.decode())


def start_recorder(server, wav_path, device="default"):
    return subprocess.Popen(
        recorder_command("record", str(wav_path), device),
        env=server.env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def stop_recorder(recorder, send_line=True):
    # communicate() closes standard input after writing, as the application does.
    out, err = recorder.communicate(b"\n" if send_line else b"", timeout=PROCESS_LIMIT_S)
    return recorder.returncode, out, err.decode(errors="replace")


def wait_for_first_block(recorder, wav_path):
    """The header is there at once; the first audio block shows the stream is running."""
    deadline = time.monotonic() + PROCESS_LIMIT_S
    while not wav_path.exists() or wav_path.stat().st_size <= 44:
        assert recorder.poll() is None, f"recorder ended early: {recorder.stderr.read().decode(errors='replace')}"
        assert time.monotonic() < deadline, "the recorder captured nothing"
        time.sleep(0.02)


def output_lines(out):
    """The recorder's lines for the application: READY first, then only LEVEL lines as (rms, peak)."""
    lines = out.decode().splitlines()
    assert lines[:1] == ["READY"], lines[:3]
    levels = []
    for line in lines[1:]:
        word, rms, peak_db = line.split(" ")
        assert word == "LEVEL", line
        levels.append((float(rms), float(peak_db)))
        assert all(-120 <= value <= 0 and math.isfinite(value) for value in levels[-1]), line
    return levels


def read_line(recorder):
    line = recorder.stdout.readline()
    assert line, f"recorder ended: {recorder.stderr.read().decode(errors='replace')}"
    return line.decode().rstrip("\n")


def peak(wav_path):
    with wave.open(str(wav_path)) as wav:
        samples = array.array("h", wav.readframes(wav.getnframes()))
    return max((abs(value) for value in samples), default=0)


@contextlib.contextmanager
def microphone(server):
    """A source that delivers a tone at once, as a live microphone would; the server describes it
    as "Sine source at 440 Hz"."""
    loaded = server.run("pactl", "load-module", "module-sine-source", "source_name=lumaro_mic", "rate=16000",
                        "frequency=440")
    assert loaded.returncode == 0, loaded.stderr
    try:
        yield "lumaro_mic"
    finally:
        server.run("pactl", "unload-module", loaded.stdout.decode().strip())


def write_tone(path, amplitude, seconds):
    """A 16 kHz mono WAV of a 440 Hz sine."""
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        out.writeframes(array.array("h", (int(amplitude * math.sin(2 * math.pi * 440 * i / 16000))
                                         for i in range(16000 * seconds))).tobytes())
    return path


def device_named(env, name):
    status, document = list_devices(env)
    assert status == 0, document
    found = [device["index"] for device in document["devices"] if device["name"] == name]
    assert len(found) == 1, document
    return str(found[0])


def test_list_names_the_server_sources_as_the_desktop_does(server):
    with microphone(server):
        status, document = list_devices(server.env)
    assert status == 0
    # Microphones first, then what each output plays; never ALSA's routes to the server.
    # Then the two together.
    assert [device["name"] for device in document["devices"]] == [
        "Sine source at 440 Hz", "Computer sound (Null Output)", "Microphone + computer sound"]
    assert all(isinstance(device["index"], int) and device["index"] >= 1000 for device in document["devices"][:2])
    assert document["devices"][2]["index"] == 999


def channels_of(wav_path):
    """Each channel's samples of a stereo WAV, left then right."""
    with wave.open(str(wav_path)) as wav:
        assert (wav.getnchannels(), wav.getframerate(), wav.getsampwidth()) == (2, 16000, 2)
        samples = array.array("h", wav.readframes(wav.getnframes()))
    return samples[0::2], samples[1::2]


@contextlib.contextmanager
def steady_microphone(server, tmp_path):
    """A microphone that sends a 440 Hz sine in step with the clock, for as long as a recording takes:
    a tone played into a sink of its own, whose monitor a remapped source offers as an input.
    (module-sine-source renders seconds at a time, which a recording of two sources reads as a stall.)"""
    tone = write_tone(tmp_path / "tone.wav", 16000, 30)
    modules = []
    player = None
    try:
        for module in (["module-null-sink", "sink_name=lumaro_voice"],
                       ["module-remap-source", "master=lumaro_voice.monitor", "source_name=lumaro_steady_mic"]):
            loaded = server.run("pactl", "load-module", *module)
            assert loaded.returncode == 0, loaded.stderr
            modules.append(loaded.stdout.decode().strip())
        player = subprocess.Popen(["paplay", "--device=lumaro_voice", str(tone)], env=server.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        yield
    finally:
        if player is not None:
            player.kill()
            player.wait(timeout=PROCESS_LIMIT_S)
        for module in reversed(modules):
            server.run("pactl", "unload-module", module)


def test_microphone_and_computer_sound_land_in_their_own_channels(server, speech_wav, tmp_path):
    wav_path = tmp_path / "talvik_native_mic.wav"
    with steady_microphone(server, tmp_path):
        time.sleep(0.3)  # the tone under way before the recording starts
        recorder = start_recorder(server, wav_path, device_named(server.env, "Microphone + computer sound"))
        try:
            assert read_line(recorder) == "READY"
            # A stretch where only the microphone sounds, then speech played into the output.
            time.sleep(0.6)
            played = server.run("paplay", f"--device={SINK}", str(speech_wav))
            assert played.returncode == 0, played.stderr
        finally:
            status, out, err = stop_recorder(recorder)
    assert status == 0, err
    # The meter reads the two mixed, as the engine hears them: the tone at half its height, -12 dBFS.
    levels = output_lines(b"READY\n" + out)
    assert all(-13 < peak_db for _, peak_db in levels), levels
    left, right = channels_of(wav_path)
    with wave.open(str(speech_wav)) as spoken:
        spoken_seconds = spoken.getnframes() / spoken.getframerate()
    assert len(left) / 16000 > spoken_seconds, "far less audio than was played"
    tenths = [(left[i:i + 1600], right[i:i + 1600]) for i in range(0, len(left) - 1600, 1600)]
    # The tone throughout on the left (its monitor only ever hears the speech).
    assert all(max(map(abs, mic)) > 10000 for mic, _ in tenths), [max(map(abs, mic)) for mic, _ in tenths]
    # On the right: silence before the speech, then the speech, never the tone.
    computer = [max(map(abs, sound)) for _, sound in tenths]
    assert computer[0] == 0, computer
    assert max(computer) > 3000, computer
    assert sum(level < 100 for level in computer) >= 3, computer



def test_each_listed_source_records_its_own_sound(server, tmp_path):
    with microphone(server):
        recorded = {}
        for name in ("Sine source at 440 Hz", "Computer sound (Null Output)"):
            wav_path = tmp_path / f"{len(recorded)}.wav"
            recorder = start_recorder(server, wav_path, device_named(server.env, name))
            try:
                assert read_line(recorder) == "READY"
                time.sleep(0.5)
            finally:
                status, _, err = stop_recorder(recorder)
            assert status == 0, err
            recorded[name] = peak(wav_path)
    # The tone on the microphone; nothing plays into the output.
    assert recorded["Sine source at 440 Hz"] > 10000, recorded
    assert recorded["Computer sound (Null Output)"] < 100, recorded


def test_a_source_gone_since_the_listing_fails_the_start_with_a_reason(server, tmp_path):
    with microphone(server):
        device = device_named(server.env, "Sine source at 440 Hz")
    wav_path = tmp_path / "talvik_native_mic.wav"
    recorder = start_recorder(server, wav_path, device)
    status, out, err = stop_recorder(recorder, send_line=False)
    assert status == 1, err
    assert out.decode().splitlines()[-1] == (f"ERROR cannot open input device {device}: "
                                             f"the sound source {device} is no longer there (list the devices again)")


@pytest.mark.parametrize("device", ["default", "Computer sound (Null Output)"])
def test_record_and_stop_captures_the_speech(server, speech_wav, tmp_path, device):
    if device != "default":
        device = device_named(server.env, device)
    wav_path = tmp_path / "talvik_native_mic.wav"
    recorder = start_recorder(server, wav_path, device)
    try:
        wait_for_first_block(recorder, wav_path)
        played = server.run("paplay", f"--device={SINK}", str(speech_wav))
        assert played.returncode == 0, played.stderr
    finally:
        status, out, err = stop_recorder(recorder)
    assert status == 0, err
    levels = output_lines(out)
    assert max(rms for rms, _ in levels) > -40, "no level rose with the speech"
    frames = read_wav_header(wav_path)
    with wave.open(str(speech_wav)) as spoken:
        spoken_seconds = spoken.getnframes() / spoken.getframerate()
    assert frames / 16000 > spoken_seconds / 2, "far less audio than was played"
    assert peak(wav_path) > 1000, "the recording is silence"


@pytest.mark.parametrize("send_line", [True, False], ids=["line", "end_of_input"])
def test_stop_at_once_still_leaves_a_valid_file(server, tmp_path, send_line):
    wav_path = tmp_path / "talvik_native_mic.wav"
    recorder = start_recorder(server, wav_path)
    status, out, err = stop_recorder(recorder, send_line)
    assert status == 0, err
    # Stopped before the first block, it may say nothing at all.
    if out:
        output_lines(out)


def test_new_recording_replaces_the_old_file(server, speech_wav, tmp_path):
    wav_path = tmp_path / "talvik_native_mic.wav"
    wav_path.write_bytes(b"old recording " * 10000)
    recorder = start_recorder(server, wav_path)
    status, _, err = stop_recorder(recorder)
    assert status == 0, err
    assert read_wav_header(wav_path) < 10000 * 14 // 2


def test_killed_recorder_leaves_a_valid_file(server, tmp_path):
    wav_path = tmp_path / "talvik_native_mic.wav"
    recorder = start_recorder(server, wav_path)
    try:
        wait_for_first_block(recorder, wav_path)
    finally:
        recorder.kill()
        recorder.communicate(timeout=PROCESS_LIMIT_S)
    assert recorder.returncode == -signal.SIGKILL
    assert read_wav_header(wav_path) > 0


def level_of(line):
    word, rms, peak_db = line.split(" ")
    assert word == "LEVEL", line
    return float(rms), float(peak_db)


def test_ready_line_follows_the_first_block_and_levels_follow_the_sound(server, tmp_path):
    tone = write_tone(tmp_path / "tone.wav", 8000, 1)
    wav_path = tmp_path / "talvik_native_mic.wav"
    recorder = start_recorder(server, wav_path)
    try:
        assert read_line(recorder) == "READY"
        assert read_wav_header(wav_path) > 0, "ready before the first block was on disk"
        before = [level_of(read_line(recorder)) for _ in range(5)]
        played = server.run("paplay", f"--device={SINK}", str(tone))
        assert played.returncode == 0, played.stderr
        during = []
        # After the tone the level falls back to silence: within 5 s, long after the monitor's delay.
        while len(during) < 50 and (not during or during[-1][0] > -100 or max(r for r, _ in during) < -100):
            during.append(level_of(read_line(recorder)))
    finally:
        status, _, err = stop_recorder(recorder)
    assert status == 0, err
    # The null sink's monitor is digital silence until something plays.
    assert all(level == (-120, -120) for level in before), before
    # A sine of amplitude 8000: peak 20*log10(8000/32768) = -12.2 dBFS, RMS 3 dB below it.
    loudest_rms = max(rms for rms, _ in during)
    loudest_peak = max(peak_db for _, peak_db in during)
    assert -16 < loudest_rms < -14.5, during
    assert -13 < loudest_peak < -10.5, during
    assert during[-1][0] <= -100, during


def test_an_input_removed_mid_recording_ends_it_with_a_reason(server, tmp_path):
    # A second sink whose monitor is the only source the recorder uses; nothing moves its stream
    # elsewhere when it goes (the server runs without module-rescue-streams).
    loaded = server.run("pactl", "load-module", "module-null-sink", "sink_name=lumaro_gone")
    assert loaded.returncode == 0, loaded.stderr
    module = loaded.stdout.decode().strip()
    wav_path = tmp_path / "talvik_native_mic.wav"
    try:
        assert server.run("pactl", "set-default-source", "lumaro_gone.monitor").returncode == 0
        recorder = start_recorder(server, wav_path)
        assert read_line(recorder) == "READY"
        time.sleep(0.5)
        assert server.run("pactl", "unload-module", module).returncode == 0
        module = None
        # Ends by itself, with its input still open: a stalled recording must not wait for the user.
        recorder.wait(timeout=15)
        out, err = recorder.stdout.read(), recorder.stderr.read()
    finally:
        if module is not None:
            server.run("pactl", "unload-module", module)
        server.run("pactl", "set-default-source", f"{SINK}.monitor")
        if recorder.poll() is None:
            recorder.kill()
    assert recorder.returncode == 1, err
    lines = out.decode().splitlines()
    assert lines[-1] == "ERROR the input stopped sending sound (was the device unplugged or removed?)", lines[-3:]
    # What was captured before the input went is kept, whole.
    assert read_wav_header(wav_path) >= 16000 * 0.3


def start_standby(server):
    standby = subprocess.Popen(recorder_command("standby"), env=server.env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert read_line(standby) == "STANDBY"
    return standby


def test_a_recorder_kept_on_standby_records_as_record_mode_does(server, speech_wav, tmp_path):
    wav_path = tmp_path / "talvik_native_mic.wav"
    standby = start_standby(server)
    try:
        # Ready long before the line comes: nothing is captured, no file is made.
        time.sleep(0.5)
        assert not wav_path.exists()
        standby.stdin.write(f"record\t{wav_path}\tdefault\n".encode())
        standby.stdin.flush()
        assert read_line(standby) == "READY"
        played = server.run("paplay", f"--device={SINK}", str(speech_wav))
        assert played.returncode == 0, played.stderr
    finally:
        status, out, err = stop_recorder(standby)
    assert status == 0, err
    output_lines(b"READY\n" + out)
    assert peak(wav_path) > 1000, "the recording is silence"


@pytest.mark.parametrize("line, expected_status, expected_error", [
    ("", 0, None),
    ("play\t{wav}\tdefault\n", 1, "expected a record line, got 'play"),
    ("record\t{wav}\tseven\n", 1, "expected a record line, got 'record"),
], ids=["let_go_unused", "unknown_word", "bad_device"])
def test_a_standby_that_gets_no_record_line_ends_without_capturing(server, tmp_path, line, expected_status,
                                                                    expected_error):
    wav_path = tmp_path / "talvik_native_mic.wav"
    standby = start_standby(server)
    out, err = standby.communicate(line.format(wav=wav_path).encode(), timeout=PROCESS_LIMIT_S)
    assert standby.returncode == expected_status, err
    lines = out.decode().splitlines()
    if expected_error is None:
        assert lines == []
    else:
        assert len(lines) == 1 and lines[0].startswith("ERROR " + expected_error), lines
    assert not wav_path.exists()


def test_a_recording_the_server_moves_to_another_source_says_where_it_went(server, tmp_path):
    loaded = server.run("pactl", "load-module", "module-null-sink", "sink_name=lumaro_headphones",
                        "sink_properties=device.description=Headphones")
    assert loaded.returncode == 0, loaded.stderr
    wav_path = tmp_path / "talvik_native_mic.wav"
    recorder = start_recorder(server, wav_path)
    try:
        assert read_line(recorder) == "READY"
        time.sleep(1.5)  # the watcher has seen where the recording comes from
        outputs = json.loads(server.run("pactl", "--format=json", "list", "source-outputs").stdout)
        mine = [o["index"] for o in outputs if o["properties"].get("application.process.id") == str(recorder.pid)]
        assert len(mine) == 1, outputs
        moved = server.run("pactl", "move-source-output", str(mine[0]), "lumaro_headphones.monitor")
        assert moved.returncode == 0, moved.stderr
        deadline = time.monotonic() + 10
        line = ""
        while time.monotonic() < deadline and not line.startswith("MOVED"):
            line = read_line(recorder)
        assert line == "MOVED Computer sound (Headphones)"
    finally:
        status, _, err = stop_recorder(recorder)
        server.run("pactl", "unload-module", loaded.stdout.decode().strip())
    assert status == 0, err
