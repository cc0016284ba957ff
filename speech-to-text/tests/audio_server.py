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


class PipeWireServer(AudioServer):
    """The same null sink under PipeWire's PulseAudio server, as most desktops now run it: PipeWire,
    its session manager (which keeps the defaults, over a private session bus) and pipewire-pulse."""

    PROGRAMS = ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse")

    def __init__(self, runtime_dir):
        super().__init__(runtime_dir)
        self.env = {key: value for key, value in self.env.items() if not key.startswith(("PIPEWIRE_", "DBUS_"))}
        self._processes = []

    def start(self):
        # Under a loaded machine one of the three was seen to end at its start once in several runs;
        # a second start in a fresh state has always come up, and what it said is kept for the reason.
        for _ in range(3):
            problem = self._start_once()
            if problem is None or not self._ended_early:
                return problem
            self.stop()
        return problem

    def _start_once(self):
        self._ended_early = False
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._processes.append(bus)
        address = bus.stdout.readline().decode().strip()
        if not address:
            return ["dbus-daemon gave no bus address"]
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        for program in self.PROGRAMS[1:]:
            # Into a file, not a pipe nobody reads while the tests run.
            with open(self.runtime_dir / f"{program}.log", "wb") as log:
                self._processes.append(subprocess.Popen([program], env=self.env, stdin=subprocess.DEVNULL,
                                                        stdout=subprocess.DEVNULL, stderr=log))
        # The session manager takes a moment to offer the defaults; until then setting one fails.
        if not self._until(lambda: self.run("pactl", "info").returncode == 0):
            return ["pipewire-pulse did not answer" + self._what_ended()]
        loaded = self.run("pactl", "load-module", "module-null-sink", f"sink_name={SINK}")
        if loaded.returncode != 0:
            return [f"module-null-sink: {loaded.stderr.decode(errors='replace').strip()}"]
        for command in (["pactl", "set-default-sink", SINK], ["pactl", "set-default-source", f"{SINK}.monitor"]):
            if not self._until(lambda command=command: self.run(*command).returncode == 0):
                return [f"{' '.join(command)} failed (is wireplumber running?)" + self._what_ended()]
        return None

    def _what_ended(self):
        ended = [process for process in self._processes if process.poll() is not None]
        said = []
        for process in ended:
            log = self.runtime_dir / f"{process.args[0]}.log"
            text = log.read_text(errors="replace").strip() if log.exists() else ""
            said.append(f"{process.args[0]} ended with {process.returncode}" + (f": {text[-300:]}" if text else ""))
        return " (" + "; ".join(said) + ")" if said else ""

    def _until(self, done):
        deadline = time.monotonic() + PROCESS_LIMIT_S
        while time.monotonic() < deadline:
            if done():
                return True
            if any(process.poll() is not None for process in self._processes):
                self._ended_early = True
                return False
            time.sleep(0.1)
        return False

    def stop(self):
        for process in reversed(self._processes):
            process.terminate()
        for process in reversed(self._processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdout is not None:
                process.stdout.close()
        self._processes.clear()
