"""Many calls in flight at once, with a reload in the middle, must never crash
the app, and each call must settle exactly once with its own answer."""
import os
import time

from conftest import AppSession  # noqa: F401  (the session fixture comes from conftest)

# One round of mixed calls: transcriptions whose fake daemon answers after a
# delay (each with a path of its own, so a reply given to the wrong call shows),
# interleaved with queries answered at once and calls the bridge refuses.
MIXED_CALLS = r"""
const [count, tag, folder, done] = arguments;
const bridge = window.__LUMARO_BRIDGE__;
const calls = [];
for (let i = 0; i < count; i++) {
  let name, args, expect;
  switch (i % 5) {
    case 0: {
      const path = `/tmp/${tag}-${i}-sleep-${(i * 7) % 40}ms.wav`;
      name = 'transcribe_local_file';
      args = {filePath: path, modelName: 'tiny', language: 'en', task: 'transcribe'};
      expect = (v) => typeof v === 'string' && JSON.parse(JSON.parse(v).text).audio_path === path;
      break;
    }
    case 1:
      name = 'get_model_folder_path'; args = {};
      expect = (v) => v === folder;
      break;
    case 2:
      name = 'check_tts_availability'; args = {};
      expect = (v) => typeof v === 'boolean';
      break;
    case 3:
      name = `no_such_command_${i}`; args = {};
      expect = (v, failed) => failed && v === `Command no_such_command_${i} not found`;
      break;
    default:
      name = 'list_audio_devices'; args = {};
      expect = (v) => typeof v === 'string' && JSON.parse(v).devices[0].name === 'Test Microphone';
  }
  calls.push({name, args, expect});
}
const settled = new Array(count).fill(0);
const wrong = [];
Promise.all(calls.map((call, i) =>
  bridge.invoke(call.name, call.args).then(
    (value) => { settled[i]++; if (!call.expect(value, false)) wrong.push([i, call.name, String(value)]); },
    (error) => { settled[i]++; if (!call.expect(error, true)) wrong.push([i, call.name, 'failed: ' + error]); })))
  .then(() => done({settled, wrong}));
"""


def run_round(session, count, tag):
    folder = os.path.join(session.home, ".cache", "whisper")
    return session.driver.execute_async_script(MIXED_CALLS, count, tag, folder)


def test_a_reply_after_a_long_quiet_call_arrives_beside_newer_calls(session):
    # WebKit lets go of the JavaScript context it reads messages in after some
    # seconds of quiet; a call that outlives that must still be answered, and
    # the calls sent meanwhile too.
    session.driver.execute_script(
        """
        window.__longCall = 'pending';
        window.__LUMARO_BRIDGE__.invoke('transcribe_local_file',
          {filePath: '/tmp/long-sleep-12000ms.wav', modelName: 'tiny', language: 'en', task: 'transcribe'})
          .then((v) => { window.__longCall = JSON.parse(JSON.parse(v).text).audio_path; },
                (e) => { window.__longCall = 'failed: ' + e; });
        """)
    time.sleep(11)
    result = run_round(session, 20, "beside-long")
    assert result["wrong"] == []
    assert result["settled"] == [1] * 20
    assert session.driver.execute_script("return window.__longCall") == "/tmp/long-sleep-12000ms.wav"


def reload_with_calls_in_flight(session, script):
    """Runs `script` (which leaves calls pending and reloads), then waits for the new page."""
    session.driver.execute_script("window.__oldPage = true;\n" + script)
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            if session.driver.execute_script(
                    "return window.__oldPage === undefined && !!window.__LUMARO_BRIDGE__"
                    " && document.readyState === 'complete'"):
                return
        except Exception:  # the old document went away under the query
            pass
        time.sleep(0.05)
    raise AssertionError("the page did not come back after the reload")


def test_overlapping_calls_settle_once_with_their_own_values_across_a_reload(session):
    # Calls left in flight by a page that reloads are answered to nobody.
    reload_with_calls_in_flight(session, """
        for (let i = 0; i < 20; i++) {
          window.__LUMARO_BRIDGE__.invoke('transcribe_local_file',
            {filePath: `/tmp/before-reload-${i}-sleep-30ms.wav`, modelName: 'tiny', language: 'en',
             task: 'transcribe'});
          window.__LUMARO_BRIDGE__.invoke('get_model_folder_path', {});
        }
        location.reload();
        """)

    for round_number in range(4):
        result = run_round(session, 40, f"round{round_number}")
        assert result["wrong"] == []
        assert result["settled"] == [1] * 40
    # The page reloads again while a round is half answered; the next round
    # still gets every answer right.
    reload_with_calls_in_flight(session, """
        for (let i = 0; i < 10; i++) {
          window.__LUMARO_BRIDGE__.invoke('transcribe_local_file',
            {filePath: `/tmp/second-reload-${i}-sleep-20ms.wav`, modelName: 'tiny', language: 'en',
             task: 'transcribe'});
        }
        setTimeout(() => location.reload(), 50);
        """)
    result = run_round(session, 40, "after-second-reload")
    assert result["wrong"] == []
    assert result["settled"] == [1] * 40
    # The app is still the same live window.
    assert session.driver.title == "Lumaro Rorev"
