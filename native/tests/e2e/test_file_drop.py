"""Files dragged from another program onto the window are transcribed by path."""
import json
import os
import subprocess
import time
import urllib.parse

from selenium.webdriver.common.by import By

from gtk_dialogs import wait_for_window, xdotool

DRAG_SOURCE = os.path.join(os.path.dirname(__file__), "drag_source.py")


def drag(from_xy, to_xy, steps=20):
    xdotool("mousemove", "--sync", str(from_xy[0]), str(from_xy[1]))
    xdotool("mousedown", "1")
    for i in range(1, steps + 1):
        x = from_xy[0] + (to_xy[0] - from_xy[0]) * i // steps
        y = from_xy[1] + (to_xy[1] - from_xy[1]) * i // steps
        xdotool("mousemove", str(x), str(y))
        time.sleep(0.05)
    time.sleep(0.3)
    xdotool("mouseup", "1")


def test_dropped_files_are_queued_by_path(session):
    paths = [os.path.join(session.home, name) for name in ("dropped talk.wav", "r\u00e9union.mp3")]
    for path in paths:
        with open(path, "wb") as audio:
            audio.write(b"RIFF")
    uris = ["file://" + urllib.parse.quote(path) for path in paths]
    source = subprocess.Popen(["/usr/bin/python3", DRAG_SOURCE, *uris], stdout=subprocess.PIPE, text=True)
    try:
        assert source.stdout.readline().strip() == "ready"
        wait_for_window("drag source")
        wait_for_window("Lumaro Rorev")
        drag((1600, 150), (600, 400))
        deadline = time.time() + 30
        names = []
        while time.time() < deadline:
            names = session.driver.execute_script(
                "return [...document.querySelectorAll('[data-testid=file-queue-item]')]"
                ".map((item) => item.textContent);")
            if len(names) == 2 and all(name.endswith("done") or name.endswith("failed") for name in names):
                break
            time.sleep(0.2)
        assert names == ["dropped talk.wavdone", "r\u00e9union.mp3done"]
        # The fake daemon answers with the request it was sent.
        transcript = session.driver.find_element(By.ID, "transcription-textarea").get_property("value")
        requests = [json.loads(line) for line in transcript.splitlines() if line.startswith("{")]
        assert [request["audio_path"] for request in requests] == paths
    finally:
        source.kill()
        source.wait()
