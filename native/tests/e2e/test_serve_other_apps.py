"""The switch "Serve other apps on this computer" in the real window: it starts the engine's
server on the loopback with the app's model folder and shows its address; another program's
transcription through it is what transcribe makes of the file; switched off, or with the app's
end, the server is gone. The port is any free one (LUMARO_SERVE_PORT=0), so runs never meet."""
import json
import subprocess
import time

from test_full_app import SPEECH, cli_transcript, open_app, wait_for, workspace  # noqa: F401 (a fixture)

SWITCH = "button[role=switch][aria-label='Serve other apps on this computer']"
ADDRESS = "return document.querySelector('[data-testid=api-server-address]')?.textContent ?? null"


def health(base):
    done = subprocess.run(["curl", "-s", "--max-time", "5", f"{base}/health"], capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def wait_gone(base, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if health(base) is None:
            return True
        time.sleep(0.1)
    return False


def test_the_switch_serves_other_apps_until_it_is_off_or_the_app_ends(workspace):  # noqa: F811
    session = open_app(workspace, {"LUMARO_SERVE_PORT": "0"})
    try:
        driver = session.driver
        switch = driver.find_element("css selector", SWITCH)
        assert switch.get_attribute("aria-checked") == "false", "off until the user turns it on"
        switch.click()
        address = wait_for(driver, ADDRESS, 30)
        assert address.startswith("http://127.0.0.1:") and address.endswith("/v1"), address
        base = address[: -len("/v1")]
        assert json.loads(health(base)) == {"status": "ok"}
        models = json.loads(subprocess.run(["curl", "-s", f"{address}/models"], capture_output=True,
                                           text=True, check=True).stdout)
        assert [m["id"] for m in models["data"]] == ["tiny"], "the app's own model folder"
        reply = subprocess.run(["curl", "-s", "-F", f"file=@{SPEECH}", "-F", "model=tiny", "-F", "language=en",
                                f"{address}/audio/transcriptions"], capture_output=True, text=True, check=True)
        heard = json.loads(reply.stdout)["text"]

        driver.find_element("css selector", SWITCH).click()
        assert wait_gone(base), "switched off, the server ends"
        assert driver.execute_script(ADDRESS) is None

        driver.find_element("css selector", SWITCH).click()
        again = wait_for(driver, ADDRESS, 30)[: -len("/v1")]
        assert health(again) is not None
    finally:
        session.quit()
    assert wait_gone(again), "the server ends with the app"
    assert heard.split() == cli_transcript(workspace, SPEECH).split()
