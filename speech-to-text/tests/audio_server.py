"""A private PulseAudio server for tests: a null sink whose monitor is the default source.

Speech played into the sink with paplay is what a recorder on the default source captures.
"""

import os
import signal
import subprocess
import time

SINK = "lumaro_test"
# Generous upper bound so that a broken tool fails the test instead of hanging the suite.
PROCESS_LIMIT_S = 60


class AudioServer:
    def __init__(self, runtime_dir):
        self.runtime_dir = runtime_dir
        client_conf = runtime_dir / "client.conf"
        client_conf.write_text("autospawn = no\n")
        self.env = {key: value for key, value in os.environ.items() if not key.startswith("PULSE_")}
        self.env.update(
            XDG_RUNTIME_DIR=str(runtime_dir),
            HOME=str(runtime_dir),
            XDG_CONFIG_HOME=str(runtime_dir / "config"),
            PULSE_CLIENTCONFIG=str(client_conf),
        )

    def run(self, *command, **kwargs):
        return subprocess.run(command, env=self.env, capture_output=True, timeout=PROCESS_LIMIT_S, **kwargs)

    def start(self):
        started = self.run(
            "pulseaudio", "-n", "-D", "--exit-idle-time=-1", "--system=false", "--disallow-exit",
            "--load=module-native-protocol-unix",
            f"--load=module-null-sink sink_name={SINK}",
        )
        if started.returncode != 0:
            return started.stderr.decode(errors="replace").strip().splitlines()[-1:] or ["no message"]
        for command in (["pactl", "set-default-sink", SINK], ["pactl", "set-default-source", f"{SINK}.monitor"]):
            done = self.run(*command)
            if done.returncode != 0:
                return [f"{' '.join(command)}: {done.stderr.decode(errors='replace').strip()}"]
        return None

    def server_pid(self):
        try:
            return int((self.runtime_dir / "pulse" / "pid").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def stop(self):
        pid = self.server_pid()
        self.run("pulseaudio", "--kill")
        if pid is None:
            return
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process_alive(pid):
            time.sleep(0.05)
        if process_alive(pid):
            os.kill(pid, signal.SIGKILL)


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A daemonised server is not our child, so no zombie can fool this test.
    return True
