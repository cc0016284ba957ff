"""An X server of one's own for window tests.

Xvfb picks a free display itself and names it through -displayfd, so test runs started side by
side never race for one number as `xvfb-run -a` does (two of them can settle on the same number,
and the loser's programs then meet the winner's server and its cookie: "Cannot open display").

As a program: `x_server.py [--screen WxHxD] -- COMMAND...` runs COMMAND with DISPLAY set.
"""
import os
import select
import subprocess
import sys
import tempfile
import time

from processes import ServerProcess

DEFAULT_SCREEN = "1920x1080x24"


class XServer(ServerProcess):
    def __init__(self, screen=DEFAULT_SCREEN, start_timeout=30):
        super().__init__()
        self.screen = screen
        self.start_timeout = start_timeout
        self.display = None

    def start(self):
        read_end, write_end = os.pipe()
        self.log = tempfile.TemporaryFile()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen, "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=self.log, start_new_session=True)
        except FileNotFoundError:
            os.close(read_end)
            os.close(write_end)
            raise RuntimeError("Xvfb is not installed (Debian package xvfb)") from None
        os.close(write_end)
        try:
            number = self._read_display_number(read_end)
        finally:
            os.close(read_end)
        self.display = f":{number}"
        return self.display

    def _read_display_number(self, fd):
        # Xvfb writes the number once it accepts connections, then a newline.
        deadline = time.monotonic() + self.start_timeout
        text = b""
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self.stop()
                raise RuntimeError(f"Xvfb named no display within {self.start_timeout} s")
            chunk = os.read(fd, 64)
            if not chunk:
                errors = self._stderr_after_exit()
                raise RuntimeError(f"Xvfb could not start: {errors or 'no reason given'}")
            text += chunk
        return int(text.strip())

    def _stderr_after_exit(self):
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        self.log.seek(0)
        errors = self.log.read().decode(errors="replace").strip()[-500:]
        self.stop()
        return errors

    def environment(self, env):
        """`env` with this server as the display and nothing that points elsewhere."""
        env = dict(env)
        env["DISPLAY"] = self.display
        for key in ("XAUTHORITY", "WAYLAND_DISPLAY"):
            env.pop(key, None)
        return env



def main(argv):
    screen = DEFAULT_SCREEN
    if argv[:1] == ["--screen"]:
        screen, argv = argv[1], argv[2:]
    if argv[:1] != ["--"] or len(argv) < 2:
        print("usage: x_server.py [--screen WxHxD] -- COMMAND...", file=sys.stderr)
        return 2
    try:
        with XServer(screen) as server:
            return subprocess.call(argv[1:], env=server.environment(os.environ))
    except RuntimeError as error:
        print(f"x_server.py: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
