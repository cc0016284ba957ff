"""The player in the real window: a file transcribed with a fixture checkpoint,
played from its timed lines into a private PulseAudio server's null sink, and
the scheme's media addresses answering byte ranges for opened files only.

long_a.wav with the random-weight checkpoint gives three segments:
0.96-25.52, 26.14-37.98 and 41.66-48.68 s.
"""
import array
import json
import math
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import pytest
from selenium.webdriver.common.by import By

from conftest import unavailable
from gtk_dialogs import open_location
from test_full_app import SHARED, app_on_audio_server, wait_for, workspace  # noqa: F401 (a fixture)

AUDIO = SHARED / "whisper-fixtures" / "inputs" / "long_a.wav"
SECOND_START = 26.14
THIRD_START = 41.66

LINES = "[...document.querySelectorAll('[data-testid=timed-view] li > button')]"
HEARD = f"return {LINES}.findIndex((b) => b.getAttribute('aria-current') === 'true');"
POSITION = "return Number(document.querySelector('[data-testid=waveform]').dataset.position);"


def player_button(driver, name):
    found = f"document.querySelector(\"[aria-label='Audio player'] button[aria-label='{name}']\")"
    wait_for(driver, f"return {found} !== null;", 20)
    return driver.find_element(By.CSS_SELECTOR, f"[aria-label='Audio player'] button[aria-label='{name}']")


def monitor_level_db(server, seconds):
    """The loudest 100 ms of the null sink's monitor over `seconds`, in dBFS."""
    from audio_server import SINK
    recorder = subprocess.Popen(["parec", "--device", f"{SINK}.monitor", "--rate=16000", "--channels=1",
                                 "--format=s16le", "--latency-msec=20"], env=server.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        wanted = int(16000 * 2 * seconds)
        data = b""
        while len(data) < wanted:
            chunk = recorder.stdout.read(wanted - len(data))
            if not chunk:
                break
            data += chunk
    finally:
        recorder.kill()
        recorder.wait()
    samples = array.array("h")
    samples.frombytes(data[: len(data) // 2 * 2])
    loudest = -120.0
    for at in range(0, len(samples) - 1600, 1600):
        block = samples[at:at + 1600]
        rms = math.sqrt(sum(s * s for s in block) / len(block))
        if rms > 0:
            loudest = max(loudest, 20 * math.log10(rms / 32768))
    return loudest


def open_and_transcribe(driver):
    """long_a.wav through Open Audio, the timed view shown."""
    driver.find_element(By.XPATH, "//button[normalize-space()='Open Audio']").click()
    open_location("Open Audio", str(AUDIO))
    status = wait_for(driver, """
        const s = document.querySelector('[data-testid=status-text]').textContent;
        return s.startsWith('Successfully transcribed') || s.includes('Error') ? s : null;""")
    assert status == "Successfully transcribed: long_a.wav"
    driver.find_element(By.CSS_SELECTOR, "button[role=switch][aria-label='Timestamps']").click()


@pytest.fixture
def playing_app(workspace):  # noqa: F811
    if not AUDIO.is_file():
        pytest.skip(f"the shared Whisper fixtures are not at {SHARED}")
    if not shutil.which("parec"):
        unavailable("parec (pulseaudio-utils) is not installed")
    with app_on_audio_server(workspace) as (session, server):
        open_and_transcribe(session.driver)
        yield session, server


def test_a_line_seeks_play_sounds_and_the_highlight_follows_the_audio(playing_app):
    session, server = playing_app
    driver = session.driver
    lines = driver.execute_script(f"return {LINES}.map((b) => b.textContent);")
    assert [line[:29] for line in lines] == ["[00:00:00.960 \u2192 00:00:25.520]", "[00:00:26.140 \u2192 00:00:37.980]",
                                             "[00:00:41.660 \u2192 00:00:48.680]"]
    driver.execute_script(f"{LINES}[1].click();")
    wait_for(driver, "return document.querySelector('[data-testid=waveform]').dataset.peaks !== '0';", 60)
    assert abs(wait_for(driver, "const p = Number(document.querySelector('[data-testid=waveform]')"
                                ".dataset.position); return p > 0 ? p : null;", 30) - SECOND_START) <= 0.1
    assert driver.execute_script(HEARD) == 1

    player_button(driver, "Play").click()
    assert monitor_level_db(server, 1.5) > -50, "nothing reached the sound server"
    player_button(driver, "Pause").click()
    assert monitor_level_db(server, 0.5) < -80, "sound went on after Pause"

    # The highlight moves on when the audio reaches the next segment, not before or long after.
    driver.execute_script("""
        window.__movedAt = null;
        const view = document.querySelector('[data-testid=timed-view]');
        new MutationObserver(() => {
          const lines = [...view.querySelectorAll('li > button')];
          if (window.__movedAt === null && lines[2].getAttribute('aria-current') === 'true')
            window.__movedAt = Number(document.querySelector('[data-testid=waveform]').dataset.position);
        }).observe(view, { subtree: true, attributes: true, attributeFilter: ['aria-current'] });""")
    # From just before the third segment's start.
    driver.execute_script(f"{LINES}[1].click();")
    wait_for(driver, f"return Math.abs(Number(document.querySelector('[data-testid=waveform]').dataset.position) - {SECOND_START}) < 0.2;", 10)
    slider = driver.find_element(By.CSS_SELECTOR, "[role=slider][aria-label='Audio position']")
    driver.execute_script("arguments[0].focus();", slider)
    for _ in range(3):
        slider.send_keys("\ue014")  # ArrowRight: 5 s each, to 41.14
    assert abs(driver.execute_script(POSITION) - (SECOND_START + 15)) < 0.2
    player_button(driver, "Play").click()
    player_button(driver, "Pause")
    moved_at = wait_for(driver, "return window.__movedAt;", 20)
    player_button(driver, "Pause").click()
    assert THIRD_START <= moved_at <= THIRD_START + 0.3


def test_twice_the_speed_covers_twice_the_audio(playing_app):
    session, server = playing_app
    driver = session.driver
    driver.execute_script(f"{LINES}[1].click();")
    wait_for(driver, f"return Math.abs(Number(document.querySelector('[data-testid=waveform]').dataset.position) - {SECOND_START}) < 0.2;", 30)
    covered = {}
    for rate in ("1", "2"):
        driver.execute_script(f"""
            const select = document.querySelector("[aria-label='Audio player'] select");
            select.value = '{rate}';
            select.dispatchEvent(new Event('change', {{ bubbles: true }}));""")
        start = driver.execute_script(POSITION)
        player_button(driver, "Play").click()
        wait_for(driver, f"return Number(document.querySelector('[data-testid=waveform]').dataset.position) > {start} + 0.2;", 10)
        begun = driver.execute_script(POSITION)
        time.sleep(2)
        covered[rate] = driver.execute_script(POSITION) - begun
        player_button(driver, "Pause").click()
    # The speed is the element's own; the position is its clock.
    assert 1.6 < covered["2"] / covered["1"] < 2.4, covered


def http_get(url, range_header=None):
    request = urllib.request.Request(url, headers={"Range": range_header} if range_header else {})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.headers.get("Content-Range"), answer.headers.get("Accept-Ranges"), answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.headers.get("Content-Range"), refused.headers.get("Accept-Ranges"), b""


def test_media_addresses_serve_opened_files_by_range_and_nothing_else(playing_app):
    session, _ = playing_app
    driver = session.driver
    outcome = session.call("open_media", {"filePath": str(AUDIO)})
    assert outcome[0] == "ok", outcome
    source = json.loads(outcome[1])
    token = source["token"]
    origin = source["url"][: -len(f"/media/{token}")]
    assert origin.startswith("http://127.0.0.1:")
    whole = AUDIO.read_bytes()
    size = len(whole)
    middle = size // 2

    def scheme_get(url, range_header=None):
        status, content_range, accept, body = driver.execute_async_script("""
            const [url, range, done] = arguments;
            fetch(url, range ? { headers: { Range: range } } : {}).then(async (r) => {
              const bytes = new Uint8Array(await r.arrayBuffer());
              done([r.status, r.headers.get('content-range'), r.headers.get('accept-ranges'), Array.from(bytes)]);
            }, (e) => done([0, String(e), null, []]));""", url, range_header)
        return status, content_range, accept, bytes(body)

    # The same answers from the loopback server the media element plays from
    # and from the app's scheme.
    for get, base in ((http_get, origin), (scheme_get, "lumaro://localhost")):
        url = f"{base}/media/{token}"
        assert get(url, "bytes=1000-1999") == (206, f"bytes 1000-1999/{size}", "bytes", whole[1000:2000]), base
        status, content_range, _, body = get(url, f"bytes={middle}-")
        assert (status, content_range, body == whole[middle:]) == (206, f"bytes {middle}-{size - 1}/{size}", True)
        assert get(url, "bytes=-10")[3] == whole[-10:]
        assert get(url, f"bytes={size}-")[:2] == (416, f"bytes */{size}")
        assert get(url)[::3] == (200, whole)
        for unknown in ("/media/0123456789abcdef0123456789abcdef", "/media/..%2F..%2Fetc%2Fpasswd",
                        f"/media/{AUDIO}", "/media/", f"/media/{token}/x"):
            # 404, or 400 where the HTTP server refuses an encoded slash outright.
            assert get(base + unknown)[0] in (400, 404), (base, unknown)
    # The loopback server has nothing else to offer.
    assert http_get(f"{origin}/")[0] == 404
    # Nothing the user did not open gets a token, and the page's other paths still give the entry page.
    assert session.call("open_media", {"filePath": "/etc/passwd"})[0] == "err"
    status, content_type, text = session.fetch("/some/page/path")
    assert status == 200 and content_type.startswith("text/html") and "<div id=\"root\">" in text


FORMATS = {
    "mp3": ["-c:a", "libmp3lame", "-b:a", "64k"],
    "opus": ["-c:a", "libopus", "-b:a", "48k"],
    "m4a": ["-c:a", "aac", "-b:a", "64k"],
}


def test_compressed_formats_play_in_the_web_view(workspace):  # noqa: F811
    if not AUDIO.is_file():
        pytest.skip(f"the shared Whisper fixtures are not at {SHARED}")
    files = {}
    for extension, codec in FORMATS.items():
        files[extension] = workspace / f"talk.{extension}"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-t", "12", "-i", str(AUDIO), *codec,
                        str(files[extension])], check=True, timeout=120)
    # Counted as opened in an earlier run, as the files of the stored history are.
    store = workspace / "data" / "diz.uroviridara.zez" / "media-files.json"
    store.parent.mkdir(parents=True, exist_ok=True)
    store.write_text(json.dumps([str(path) for path in files.values()]))
    with app_on_audio_server(workspace) as (session, server):
        for extension, path in files.items():
            # Sound waits for a gesture of the user's in the page, as a click gives it.
            session.driver.find_element(By.ID, "transcription-textarea").click()
            outcome = session.call("open_media", {"filePath": str(path)})
            assert outcome[0] == "ok", outcome
            url = json.loads(outcome[1])["url"]
            played = session.driver.execute_async_script("""
                const [url, done] = arguments;
                const a = new Audio(url);
                window.__format = a;
                a.addEventListener('error', () => done(['error', a.error.code]));
                a.addEventListener('loadedmetadata', () => a.play());
                a.addEventListener('timeupdate', () => { if (a.currentTime > 0.5) done(['ok', a.duration]); });
                setTimeout(() => done(['timeout', a.readyState, a.paused]), 20000);""", url)
            level = monitor_level_db(server, 1.0)
            session.driver.execute_script("window.__format.pause();")
            assert played[0] == "ok" and abs(played[1] - 12) < 0.5, (extension, played)
            assert level > -50, (extension, level)
