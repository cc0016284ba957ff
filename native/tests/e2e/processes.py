"""The app's processes as /proc shows them: the window's process under WebKitWebDriver, the
web process WebKit started for its page, the daemon; and their memory."""
import os
import subprocess


def end(process):
    """Ends a process the caller started: politely, then by force."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class ServerProcess:
    """A display server a test starts (`start` is the subclass's), with its log in a file: a
    server that warns a lot would otherwise block on a full pipe. Ended by `stop` or the block."""

    def __init__(self):
        self.process = None
        self.log = None

    def stop(self):
        if self.process is not None:
            end(self.process)
        self.process = None
        if self.log is not None:
            self.log.close()
            self.log = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                # The name may hold spaces and parentheses: the fields after it start at the last ')'.
                ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid:
            found.append(int(entry))
    return found


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            out.append(child)
            todo.append(child)
    return out


def name(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def status_kib(pid, field):
    """VmRSS, VmHWM, ... of a live process, in KiB; None once it has gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def window_processes(session):
    """{"app": pid, "web": pid} of an AppSession: the app is WebKitWebDriver's child, the web
    process the app's descendant (directly, or under a sandbox launcher)."""
    driver_pid = session.driver.service.process.pid
    apps = children(driver_pid)
    assert len(apps) == 1, f"WebKitWebDriver has {len(apps)} children"
    app = apps[0]
    web = [pid for pid in descendants(app) if name(pid).startswith("WebKitWebProces")]
    assert web, "no web process under the app"
    return {"app": app, "web": web[0]}


def daemon_of(app_pid):
    """The daemon (lumaro-whisper) under the app, or None."""
    for pid in descendants(app_pid):
        if name(pid).startswith("lumaro-whisper"):
            return pid
    return None
