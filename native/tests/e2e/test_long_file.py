"""A file far larger than a page could hold goes to the daemon by path: while the daemon
decodes a 1 GiB WAV, the window's process and its web process stay the size they were."""
import struct
from pathlib import Path

from selenium.webdriver.common.by import By

from gtk_dialogs import open_location
from processes import status_kib, window_processes
from test_full_app import open_app, wait_for, workspace  # noqa: F401 (the fixture)

GROWTH_LIMIT_KIB = 64 * 1024


def write_quiet_wav(path: Path, size: int, rate=48000, channels=2):
    """A WAV of `size` bytes of near silence; sparse on disk, so quick to make."""
    data = size - 44
    header = b"RIFF" + struct.pack("<I", size - 8) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) + b"data" + struct.pack("<I", data)
    with open(path, "wb") as out:
        out.write(header)
        out.truncate(size)


def test_a_gigabyte_file_leaves_the_window_and_page_memory_alone(workspace):  # noqa: F811
    big = workspace / "meeting.wav"
    write_quiet_wav(big, 1 << 30)  # 93 minutes at 48 kHz stereo
    session = open_app(workspace)
    try:
        driver = session.driver
        driver.execute_script("""
            window.__phases = [];
            window.addEventListener('lumaro:progress', (e) => window.__phases.push(e.detail.phase));""")
        processes = window_processes(session)
        before = {role: status_kib(pid, "VmHWM") for role, pid in processes.items()}
        driver.find_element(By.XPATH, "//button[normalize-space()='Open Audio']").click()
        open_location("Open Audio", str(big))
        # Transcribing means the daemon has read and decoded the whole file.
        wait_for(driver, "return window.__phases.includes('transcribing')", 300)
        driver.find_element(By.XPATH, "//button[normalize-space()='Cancel']").click()
        status = wait_for(driver, """
            const s = document.querySelector('[data-testid=status-text]').textContent;
            return s.startsWith('Transcription cancelled') || s.startsWith('Error') ? s : null;""", 60)
        after = {role: status_kib(pid, "VmHWM") for role, pid in processes.items()}
    finally:
        session.quit()
    assert status.startswith("Transcription cancelled")
    for role in processes:
        grown = after[role] - before[role]
        assert grown < GROWTH_LIMIT_KIB, f"the {role} process grew by {grown // 1024} MiB for a 1 GiB file"
