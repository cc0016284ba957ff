"""Shared helpers for the recorder's tests: loading the script as a module, running it, reading WAV headers."""

import importlib.util
import os
import struct
import sys
from pathlib import Path

import pytest

SCRIPTS_DIR = Path(__file__).resolve().parent.parent
RECORDER = SCRIPTS_DIR / "recorder.py"
VENV_PYTHON = SCRIPTS_DIR / "whisper-env" / "bin" / "python"


def recorder_command(*args):
    """The recorder as the application launches it: the venv's interpreter when set up, else this one."""
    python = str(VENV_PYTHON) if os.access(VENV_PYTHON, os.X_OK) else sys.executable
    return [python, str(RECORDER), *args]


def read_wav_header(path):
    """Checks the canonical 44-byte PCM header against the file's real size; returns the frame count."""
    data = Path(path).read_bytes()
    assert len(data) >= 44, f"{path} holds {len(data)} bytes, less than a WAV header"
    riff, riff_size, wave_tag = struct.unpack_from("<4sI4s", data, 0)
    assert (riff, wave_tag) == (b"RIFF", b"WAVE")
    assert riff_size == len(data) - 8, "RIFF size disagrees with the file size"
    fmt_tag, fmt_size, audio_format, channels, rate, byte_rate, block_align, bits = struct.unpack_from(
        "<4sIHHIIHH", data, 12
    )
    assert (fmt_tag, fmt_size, audio_format) == (b"fmt ", 16, 1)
    assert (channels, rate, bits) == (1, 16000, 16)
    assert (byte_rate, block_align) == (32000, 2)
    data_tag, data_size = struct.unpack_from("<4sI", data, 36)
    assert data_tag == b"data"
    assert data_size == len(data) - 44, "data size disagrees with the file size"
    return data_size // 2


@pytest.fixture(scope="session")
def recorder_module():
    spec = importlib.util.spec_from_file_location("recorder", RECORDER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
