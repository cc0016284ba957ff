"""A headless wlroots compositor (sway) of one's own for Wayland window tests.

Its socket lives in a runtime folder of its own, so no test meets another's
compositor or the desktop's. Sway refuses to run as root, and the tests run as
root in CI: there it runs as the unprivileged user nobody, whose socket root's
clients still reach.
"""
import os
import pwd
import shutil
import subprocess
import tempfile
import time

from processes import ServerProcess

CONFIG = """\
xwayland disable
output HEADLESS-1 resolution 1920x1080
"""


class WaylandCompositor(ServerProcess):
    def __init__(self, start_timeout=30):
        super().__init__()
        self.start_timeout = start_timeout
        self.folder = None
        self.runtime_dir = None
        self.display = None

    def start(self):
        if not shutil.which("sway"):
            raise RuntimeError("sway is not installed (Debian package sway)")
        self.folder = tempfile.mkdtemp(prefix="lumaro-wayland-")
        os.chmod(self.folder, 0o755)
        self.runtime_dir = os.path.join(self.folder, "runtime")
        os.mkdir(self.runtime_dir, 0o700)
        config = os.path.join(self.folder, "sway.conf")
        with open(config, "w") as out:
            out.write(CONFIG)
        command = ["sway", "-c", config]
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.runtime_dir, nobody.pw_uid, nobody.pw_gid)
            command = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups", "--",
                       *command]
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.folder,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            # No screen, no input devices, no GPU: drawn in memory.
            "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
        }
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.display = self._wait_for_socket()
        return self.display

    def _wait_for_socket(self):
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"sway could not start: {self._log_tail() or 'no reason given'}")
            sockets = [name for name in os.listdir(self.runtime_dir)
                       if name.startswith("wayland-") and not name.endswith(".lock")]
            if sockets:
                return sockets[0]
            time.sleep(0.05)
        tail = self._log_tail()
        self.stop()
        raise RuntimeError(f"sway opened no Wayland socket within {self.start_timeout} s: {tail}")

    def _log_tail(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace").strip()[-500:]

    def environment(self, env):
        """`env` with this compositor as the only display: GTK then talks Wayland."""
        env = dict(env)
        for key in ("DISPLAY", "XAUTHORITY"):
            env.pop(key, None)
        env["WAYLAND_DISPLAY"] = self.display
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        env["GDK_BACKEND"] = "wayland"
        return env

    def stop(self):
        super().stop()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
