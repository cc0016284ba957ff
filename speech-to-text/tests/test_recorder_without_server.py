"""The real recorder where no audio server answers: list mode reports an error, record mode fails cleanly."""

import json
import os
import subprocess
import tempfile
from pathlib import Path

import pytest
from conftest import read_wav_header, recorder_command

PROCESS_LIMIT_S = 60

pytest.importorskip("pyaudio", reason="PyAudio is not installed")


@pytest.fixture
def no_server_env():
    """A private runtime folder with no server in it, and no autospawn to start one behind our back."""
    with tempfile.TemporaryDirectory(prefix="lumaro-no-pulse-") as runtime:
        client_conf = Path(runtime) / "client.conf"
        client_conf.write_text("autospawn = no\n")
        env = {key: value for key, value in os.environ.items() if not key.startswith("PULSE_")}
        env.update(XDG_RUNTIME_DIR=runtime, HOME=runtime, PULSE_CLIENTCONFIG=str(client_conf))
        yield env


def has_sound_card():
    try:
        cards = Path("/proc/asound/cards").read_text()
    except OSError:
        return False
    return "no soundcards" not in cards and cards.strip() != ""


def test_list_answers_error(no_server_env):
    if has_sound_card():
        pytest.skip("this machine has a sound card, so PortAudio finds inputs without a server")
    listed = subprocess.run(recorder_command("list"), env=no_server_env, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=PROCESS_LIMIT_S)
    document = json.loads(listed.stdout.decode())
    assert list(document) == ["error"]
    assert document["error"]
    assert listed.returncode != 0


@pytest.mark.parametrize("device", ["default", "99"])
def test_record_without_a_usable_device_fails_and_leaves_a_valid_file(no_server_env, tmp_path, device):
    if device == "default" and has_sound_card():
        pytest.skip("this machine has a sound card, so the default input may open")
    wav_path = tmp_path / "talvik_native_mic.wav"
    recorded = subprocess.run(recorder_command("record", str(wav_path), device), env=no_server_env,
                              input=b"\n", capture_output=True, timeout=PROCESS_LIMIT_S)
    assert recorded.returncode != 0
    # The application reads the reason from standard output; nothing else came before it.
    assert recorded.stdout.startswith(b"ERROR cannot open ")
    assert recorded.stdout.count(b"\n") == 1 and recorded.stdout.endswith(b"\n")
    assert b"recorder: " + recorded.stdout[len(b"ERROR "):] in recorded.stderr
    assert read_wav_header(wav_path) == 0


@pytest.mark.parametrize("arguments", [["record", "x.wav", "mic"], ["record", "x.wav"], ["play"]],
                         ids=["bad_device", "missing_device", "unknown_mode"])
def test_bad_arguments_are_refused(tmp_path, arguments):
    refused = subprocess.run(recorder_command(*arguments), cwd=tmp_path, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=PROCESS_LIMIT_S)
    assert refused.returncode == 2
    assert refused.stdout == b""
    assert not (tmp_path / "x.wav").exists()


@pytest.mark.parametrize(
    "target, reason",
    [("/dev/full", "No space left on device"), ("missing-folder/mic.wav", "No such file or directory")],
    ids=["disk_full", "missing_folder"],
)
def test_record_into_an_unwritable_file_fails_before_capturing(tmp_path, target, reason):
    refused = subprocess.run(recorder_command("record", target, "default"), cwd=tmp_path, input=b"\n",
                             capture_output=True, timeout=PROCESS_LIMIT_S)
    assert refused.returncode == 1
    assert refused.stdout == f"ERROR cannot write {target}: {reason}\n".encode()
    assert f"recorder: cannot write {target}: {reason}".encode() in refused.stderr
