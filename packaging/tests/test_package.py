"""The Debian package: built by CPack, unpacked into a temporary root, checked, and started there.

Run by CTest (desktop_package) under Xvfb, after the build. The app finds its scripts below the
prefix it runs from, so the unpacked copy uses the unpacked scripts without any setting.
"""
import glob
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time

import pytest

BUILD_DIR = os.environ.get("LUMARO_BUILD_DIR", "")
VERSION = os.environ.get("LUMARO_PACKAGE_VERSION", "")
DESKTOP_ID = "diz.uroviridara.zez"
BASE = "usr/lib/lumaro-rorev"
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]


@pytest.fixture(scope="module")
def package():
    if not BUILD_DIR:
        pytest.skip("LUMARO_BUILD_DIR is not set (run through ctest)")
    work = tempfile.mkdtemp(prefix="lumaro-package-")
    try:
        out = os.path.join(work, "out")
        subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake")],
                       check=True, capture_output=True, text=True)
        debs = glob.glob(os.path.join(out, "*.deb"))
        assert len(debs) == 1, debs
        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", debs[0], root], check=True)
        yield debs[0], root, work
    finally:
        shutil.rmtree(work, ignore_errors=True)


def control_fields(deb):
    info = subprocess.run(["dpkg-deb", "-I", deb], check=True, capture_output=True, text=True).stdout
    fields = {}
    for line in info.splitlines():
        name, sep, value = line.strip().partition(": ")
        if sep and name[:1].isupper() and " " not in name:
            fields[name] = value
    return fields


def dependency_names(depends):
    """'a (>= 1), b | c' -> {'a', 'b', 'c'}"""
    names = set()
    for group in depends.split(","):
        for choice in group.split("|"):
            names.add(choice.strip().split(" ")[0])
    return names


def test_metadata_names_the_package_and_its_run_time_needs(package):
    deb, _, _ = package
    fields = control_fields(deb)
    assert fields["Package"] == "lumaro-rorev"
    assert fields["Version"] == VERSION
    assert fields["Architecture"] == subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                    text=True, check=True).stdout.strip()
    names = dependency_names(fields["Depends"])
    # Libraries come from dpkg-shlibdeps, programs from the package's own list.
    for needed in ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6", "libstdc++6",
                   "python3", "python3-pyaudio", "ffmpeg", "xdg-utils", "speech-dispatcher", "espeak-ng-espeak"]:
        assert needed in names, (needed, fields["Depends"])
    assert any(name.startswith("libopenblas") for name in names), fields["Depends"]
    assert not [name for name in names if name.endswith("-dev") or name in ("cmake", "g++", "npm", "nodejs")]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def test_files_sit_where_the_app_and_the_desktop_look_for_them(package):
    _, root, _ = package
    for program in ["usr/bin/lumaro-voice", f"{BASE}/lumaro-whisper"]:
        assert os.access(os.path.join(root, program), os.X_OK), program
    for script in ["transcribe_daemon.py", "recorder.py"]:
        assert os.path.isfile(os.path.join(root, BASE, "speech-to-text", script))
    assert os.readlink(os.path.join(root, BASE, "speech-to-text/whisper-env/bin/python")) == "/usr/bin/python3"
    for size in ICON_SIZES:
        icon = os.path.join(root, f"usr/share/icons/hicolor/{size}x{size}/apps/{DESKTOP_ID}.png")
        assert png_size(icon) == (size, size)
    assert os.path.isfile(os.path.join(root, f"usr/share/icons/hicolor/scalable/apps/{DESKTOP_ID}.svg"))
    # Nothing of the build or the source tree comes along.
    everything = [os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files]
    assert not [p for p in everything if "whisper-env/lib" in p or p.endswith((".a", ".o", ".h"))]


def test_the_voice_detector_sits_where_the_unpacked_engine_finds_it(package):
    _, root, work = package
    model = os.path.join(root, "usr/share/lumaro-rorev/resources/silero_vad_v5.onnx")
    assert os.path.getsize(model) > 1_000_000
    wav = os.path.join(work, "quiet.wav")
    with open(wav, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + 3200) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", 3200) +
                bytes(3200))
    # The detector is loaded before the model is looked for: an unknown model is what stops it.
    run = subprocess.run([os.path.join(root, BASE, "lumaro-whisper"), "transcribe", wav, "--vad", "True",
                          "--model", "no-such-model", "--model_dir", work, "--output_dir", os.path.join(work, "out")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1
    assert "voice detector" not in run.stderr, run.stderr
    assert "Unknown model" in run.stderr, run.stderr


def test_desktop_files_are_valid_where_installed(package):
    _, root, _ = package
    entry = os.path.join(root, f"usr/share/applications/{DESKTOP_ID}.desktop")
    metainfo = os.path.join(root, f"usr/share/metainfo/{DESKTOP_ID}.metainfo.xml")
    subprocess.run(["desktop-file-validate", entry], check=True)
    subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], check=True, capture_output=True)
    with open(entry, encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert "Exec=lumaro-voice %F" in lines
    assert f"Icon={DESKTOP_ID}" in lines
    assert "Categories=AudioVideo;Audio;" in lines
    mime = next(line for line in lines if line.startswith("MimeType="))
    assert "audio/" in mime and "video/" in mime
    with open(metainfo, encoding="utf-8") as f:
        text = f.read()
    assert f'<release version="{VERSION}"' in text
    assert f"<launchable type=\"desktop-id\">{DESKTOP_ID}.desktop</launchable>" in text


def test_unpacked_daemon_script_reaches_the_unpacked_engine(package):
    _, root, _ = package
    scripts = os.path.join(root, BASE, "speech-to-text")
    env = {k: v for k, v in os.environ.items() if k != "LUMARO_WHISPER_BIN"}
    env["HOME"] = tempfile.mkdtemp(prefix="lumaro-package-home-")
    try:
        run = subprocess.run([os.path.join(scripts, "whisper-env/bin/python"),
                              os.path.join(scripts, "transcribe_daemon.py")],
                             input="not a request\n", env=env, capture_output=True, text=True, timeout=120)
    finally:
        shutil.rmtree(env["HOME"], ignore_errors=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1].startswith("ERROR:"), run.stdout


def screen_colours_once_painted(wait_seconds=20):
    """Distinct colours on a sample of the screen, once the page has painted (or the wait is over)."""
    from Xlib import X, display

    screen = display.Display().screen()
    colours = set()
    deadline = time.monotonic() + wait_seconds
    while len(colours) <= 16 and time.monotonic() < deadline:
        image = screen.root.get_image(0, 0, screen.width_in_pixels, screen.height_in_pixels, X.ZPixmap, 0xFFFFFFFF)
        colours = {image.data[i:i + 3] for i in range(0, len(image.data), 4 * 97)}
        time.sleep(0.2)
    return len(colours)


def test_unpacked_app_paints_and_answers_a_command_under_xvfb(package):
    from selenium import webdriver
    from selenium.webdriver.webkitgtk.options import Options

    _, root, work = package
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    options = Options()
    options.binary_location = os.path.join(root, "usr/bin/lumaro-voice")
    options.add_argument("--automation")
    options.set_capability("browserName", "lumaro-voice")
    saved = dict(os.environ)
    # WebKitWebDriver starts the app with its own environment.
    os.environ.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "TMPDIR": home})
    try:
        driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        driver.set_script_timeout(60)
        assert driver.title == "Lumaro Rorev"
        assert screen_colours_once_painted() > 16, "the window stayed blank"
        # Listing the microphones runs the unpacked recorder through the unpacked environment.
        status, value = driver.execute_async_script(
            """
            const done = arguments[0];
            window.__LUMARO_BRIDGE__.invoke('list_audio_devices', {}).then(
              (value) => done(['ok', value]), (error) => done(['err', String(error)]));
            """)
        assert status == "ok", value
        # Only the recorder answers with one of these; without a microphone it says so.
        answer = json.loads(value)
        assert isinstance(answer.get("devices"), list) or answer.get("error") == "No audio input device found", value
    finally:
        driver.quit()
