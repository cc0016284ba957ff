"""Record 16 kHz 16-bit audio from an input device into a WAV file, or list the input devices.

  recorder.py record WAV_PATH DEVICE
      Capture from DEVICE ("default", or an index printed by list mode) into WAV_PATH until a line
      arrives on standard input or standard input ends. WAV_PATH is a complete WAV file from the
      moment recording starts, so even a recorder that is killed leaves a readable file. It is
      mono, but for MIC_AND_COMPUTER: stereo, the microphone left and the computer's sound right.
      Standard output carries lines for the application:
        READY                    the stream is open and its first block is in WAV_PATH
        LEVEL <rms_db> <peak_db> the input level about ten times a second, in dBFS, at least -120
        MOVED <source>           the sound server moved the recording to another source, by its name
        ERROR <reason>           why the recording could not start or had to end (exit status 1);
                                 an input that stops delivering sound for STALL_SECONDS ends it so

  recorder.py standby
      Load the audio system ahead of a recording, print STANDBY, and wait. A line
      "record<TAB>WAV_PATH<TAB>DEVICE" then starts a recording exactly as record mode does (the same
      lines follow, and the next line or the end of input stops it); end of input first ends it
      quietly. Loading PortAudio takes most of a cold start, so a recorder kept ready hears the
      first words.

  recorder.py list
      Print one JSON object on standard output: {"devices": [{"index": N, "name": "..."}, ...]}
      with the input-capable devices, or {"error": "..."}. Where a PulseAudio server (or PipeWire's)
      answers, its sources are listed instead, by the names the desktop shows: microphones first,
      then each output's monitor as "Computer sound (<output>)", with indices from SOURCE_BASE on;
      ALSA's "pulse" and "default" would only lead to the same sources under names nobody knows.
      Last comes MIC_AND_COMPUTER_NAME (index MIC_AND_COMPUTER): the default microphone and what the
      default output plays, recorded together into a stereo WAV, the microphone on the left.
"""

# Only what recording needs is imported up front: the application waits for the ready line.
import array
import math
import os
import sys

SAMPLE_RATE = 16000
CHANNELS = 1
SAMPLE_WIDTH = 2  # bytes, signed 16-bit little-endian
BLOCK_FRAMES = 512  # 32 ms: the first block, and so the ready line, comes no later than that
LEVEL_FRAMES = SAMPLE_RATE // 10
SILENCE_DB = -120.0
# A running stream delivers a block every 32 ms; this long without one means the input is gone
# (its device unplugged, or its source removed from the sound server).
STALL_SECONDS = 1.0
STALLED = "the input stopped sending sound (was the device unplugged or removed?)"
# capture()'s answer for a stalled input; the process then exits with status 1.
STALLED_STATUS = "stalled"

# Device indices from here on name the sound server's sources (SOURCE_BASE + its own index); below
# it they are PortAudio's.
SOURCE_BASE = 1000
SERVER_TIMEOUT_SECONDS = 5
# The microphone and the computer's sound together, each in a channel of its own, so that who spoke
# can later be told apart.
MIC_AND_COMPUTER = 999
MIC_AND_COMPUTER_NAME = "Microphone + computer sound"
# Two sources never deliver in step; a channel further ahead than this is written with silence in
# the other, so the two stay within this of each other however far their clocks drift.
MAX_SKEW_FRAMES = SAMPLE_RATE // 4

# Put on the block queue when the application asks the recording to end.
STOP = None


class WavSink:
    """A WAV file whose header matches its data after every write.

    The header is written on open and patched (and flushed) after each block, so the file on disk
    is a valid WAV at every moment, whether the recorder is stopped at once or killed mid-way.
    """

    def __init__(self, path, channels=CHANNELS):
        # No symlink is followed: the file lives in a shared temporary directory.
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        self._file = os.fdopen(fd, "wb")
        try:
            import wave  # noqa: PLC0415

            self._wav = wave.open(self._file, "wb")
            self._wav.setnchannels(channels)
            self._wav.setsampwidth(SAMPLE_WIDTH)
            self._wav.setframerate(SAMPLE_RATE)
            self._wav.writeframes(b"")
            self._file.flush()
        except BaseException:
            self._file.close()
            raise

    def write(self, frames):
        if frames:
            self._wav.writeframes(frames)
            self._file.flush()

    def close(self):
        try:
            self._wav.close()
        finally:
            self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Downmixer:
    """Turns interleaved 16-bit blocks at a device's own rate and channel count into 16 kHz mono.

    Used only for devices that refuse to open at 16 kHz mono (raw hardware devices often do).
    Channels are averaged and samples linearly interpolated; the position carries over between
    blocks so that block boundaries leave no seam. There is no low-pass filter: what lies above
    8 kHz folds back, which speech recognition tolerates far better than a recorder that cannot open.
    """

    def __init__(self, rate, channels):
        self._channels = channels
        self._step = rate / SAMPLE_RATE
        self._last = 0
        self._position = 1.0  # in the coordinates of [previous last sample] + this block

    def convert(self, data):
        samples = array.array("h")
        samples.frombytes(data[: len(data) - len(data) % (2 * self._channels)])
        if sys.byteorder == "big":
            samples.byteswap()
        ch = self._channels
        if ch == 1:
            mono = samples.tolist()
        else:
            mono = [sum(samples[i : i + ch]) // ch for i in range(0, len(samples), ch)]
        source = [self._last] + mono
        end = len(source) - 1
        out = array.array("h")
        position = self._position
        while position <= end:
            i = int(position)
            fraction = position - i
            a = source[i]
            b = source[i + 1] if i < end else a
            out.append(int(round(a + (b - a) * fraction)))
            position += self._step
        self._position = position - end
        self._last = source[-1]
        if sys.byteorder == "big":
            out.byteswap()
        return out.tobytes()


class ChannelJoiner:
    """Interleaves 16 kHz mono 16-bit blocks from `count` inputs into one frame each, and gives the
    inputs mixed to mono beside them (what the level meter reads). One input passes straight through."""

    def __init__(self, count):
        self._pending = [array.array("h") for _ in range(count)]

    def add(self, side, frames):
        """Returns (interleaved frames, mono mix) of what every input now has."""
        if len(self._pending) == 1:
            return frames, frames
        samples = array.array("h")
        samples.frombytes(frames[: len(frames) - len(frames) % 2])
        if sys.byteorder == "big":
            samples.byteswap()
        self._pending[side].extend(samples)
        ahead = max(len(p) for p in self._pending) - min(len(p) for p in self._pending)
        return self._take(min(len(p) for p in self._pending) + max(0, ahead - MAX_SKEW_FRAMES))

    def finish(self):
        """Whatever is left, the shorter inputs ended with silence."""
        if len(self._pending) == 1:
            return b"", b""
        return self._take(max(len(p) for p in self._pending))

    def _take(self, count):
        if count <= 0:
            return b"", b""
        for pending in self._pending:
            if len(pending) < count:
                pending.extend([0] * (count - len(pending)))
        taken = [pending[:count] for pending in self._pending]
        for pending in self._pending:
            del pending[:count]
        joined = array.array("h", bytes(2 * count * len(taken)))
        for side, part in enumerate(taken):
            joined[side :: len(taken)] = part
        mixed = array.array("h", (sum(values) // len(values) for values in zip(*taken)))
        if sys.byteorder == "big":
            joined.byteswap()
            mixed.byteswap()
        return joined.tobytes(), mixed.tobytes()


def channels_of(device):
    return 2 if device == MIC_AND_COMPUTER else CHANNELS


def parse_device(text):
    """ "default" means the system's default input; anything else must be a device index."""
    if text == "default":
        return None
    if not text.isascii() or not text.isdigit():
        import argparse  # noqa: PLC0415 - only a bad argument needs it

        raise argparse.ArgumentTypeError(f'expected "default" or a device index, got {text!r}')
    return int(text, 10)


class Reporter:
    """Writes the lines the application reads. Once it stops reading, the recording goes on silently."""

    def __init__(self, out):
        import threading  # noqa: PLC0415

        self._out = out
        # The watcher of source moves speaks from a thread of its own: one line at a time.
        self._lock = threading.Lock()

    def say(self, line):
        with self._lock:
            self._say(line)

    def _say(self, line):
        if self._out is None:
            return
        try:
            self._out.write(line + "\n")
            self._out.flush()
        except (OSError, ValueError):
            # What is left in the buffer would fail again when the file closes: send it nowhere.
            try:
                null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
                os.dup2(null, self._out.fileno())
                os.close(null)
            except (OSError, ValueError):
                pass
            self._out = None

    def fail(self, message):
        print(f"recorder: {message}", file=sys.stderr)
        self.say(f"ERROR {message}")
        return 1


def decibels(value):
    # Full scale is 32768; digital silence is floored so that the figure stays finite.
    return max(SILENCE_DB, 20 * math.log10(value / 32768)) if value > 0 else SILENCE_DB


class LevelMeter:
    """Sums 16 kHz mono frames into one LEVEL line per tenth of a second."""

    def __init__(self, reporter):
        self._reporter = reporter
        self._frames = 0
        self._squares = 0
        self._peak = 0

    def add(self, frames):
        samples = array.array("h")
        samples.frombytes(frames[: len(frames) - len(frames) % 2])
        if sys.byteorder == "big":
            samples.byteswap()
        start = 0
        while start < len(samples):
            part = samples[start : start + LEVEL_FRAMES - self._frames]
            start += len(part)
            self._squares += sum(x * x for x in part)
            self._peak = max(self._peak, max(part), -min(part))
            self._frames += len(part)
            if self._frames < LEVEL_FRAMES:
                break
            rms = math.sqrt(self._squares / self._frames)
            self._reporter.say(f"LEVEL {decibels(rms):.1f} {decibels(self._peak):.1f}")
            self._frames = self._squares = self._peak = 0


def load_pyaudio():
    import pyaudio  # noqa: PLC0415 - list mode must answer in JSON even when PyAudio is missing

    return pyaudio


def open_stream(pyaudio, audio, device, blocks):
    """Opens the input at 16 kHz mono, or at the device's own format with a Downmixer.

    Returns (stream, convert), where convert turns a captured block into 16 kHz mono frames.
    """

    def on_block(in_data, frame_count, time_info, status):
        # Runs on PortAudio's thread: hand the block over and nothing else.
        blocks.put(in_data)
        return (None, pyaudio.paContinue)

    def open_at(rate, channels):
        return audio.open(
            format=pyaudio.paInt16,
            channels=channels,
            rate=rate,
            input=True,
            input_device_index=device,
            frames_per_buffer=BLOCK_FRAMES,
            stream_callback=on_block,
        )

    # PyAudio dereferences PortAudio's answer for an unknown index unchecked and crashes: ask first.
    if device is not None:
        if device >= audio.get_device_count():
            raise ValueError(f"no device has the index {device}")
        if int(audio.get_device_info_by_index(device).get("maxInputChannels", 0)) <= 0:
            raise ValueError(f"device {device} has no input")
    try:
        return open_at(SAMPLE_RATE, CHANNELS), lambda block: block
    except (OSError, ValueError) as error:
        first_error = error
    try:
        info = audio.get_device_info_by_index(device) if device is not None else audio.get_default_input_device_info()
    except (OSError, ValueError):
        raise first_error from None
    rate = int(info["defaultSampleRate"])
    channels = max(1, min(2, int(info["maxInputChannels"])))
    if (rate, channels) == (SAMPLE_RATE, CHANNELS):
        raise first_error
    try:
        stream = open_at(rate, channels)
    except (OSError, ValueError):
        raise first_error from None
    return stream, Downmixer(rate, channels).convert


class Side:
    """Hands an input's blocks to the shared queue, tagged with its channel."""

    def __init__(self, blocks, side):
        self._blocks = blocks
        self._side = side

    def put(self, block):
        self._blocks.put((self._side, block))


def open_inputs(pyaudio, audio, device, blocks):
    """The streams of a recording, as [(stream, convert)], one per channel of the file."""
    if device != MIC_AND_COMPUTER:
        return [open_stream(pyaudio, audio, route_to_source(audio, device), Side(blocks, 0))]
    opened = []
    try:
        for side, source in enumerate(microphone_and_monitor()):
            # Read as each stream connects: this one records from that source.
            os.environ["PULSE_SOURCE"] = source
            opened.append(open_stream(pyaudio, audio, server_device(audio), Side(blocks, side)))
    except BaseException:
        for stream, _ in opened:
            stream.close()
        raise
    return opened


def wait_for_stop(blocks, stop):
    try:
        if sys.stdin is not None:
            sys.stdin.buffer.readline()
    except (OSError, ValueError):
        pass
    blocks.put(stop)


def describe(error):
    # PyAudio's errors carry (code, text); the text is what a person can act on.
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return " ".join(str(part) for part in error.args) if error.args else type(error).__name__


def record(wav_path, device, out):
    reporter = Reporter(out)
    try:
        pyaudio = load_pyaudio()
    except ImportError as error:
        return reporter.fail(f"PyAudio is not available: {error}")
    # The file comes first, so a recording that cannot be kept never starts.
    try:
        sink = WavSink(wav_path, channels_of(device))
    except OSError as error:
        return reporter.fail(f"cannot write {wav_path}: {error.strerror}")
    with sink:
        try:
            audio = pyaudio.PyAudio()
        except OSError as error:
            return reporter.fail(f"cannot start the audio system: {describe(error)}")
        return capture_then_close(pyaudio, audio, device, sink, wav_path, reporter)


def capture_then_close(pyaudio, audio, device, sink, wav_path, reporter):
    status = 1
    try:
        status = capture(pyaudio, audio, device, sink, wav_path, reporter)
    finally:
        if status == STALLED_STATUS:
            ends_within(audio.terminate, 2.0)
        else:
            audio.terminate()
    return status


def parse_record_line(line):
    """ "record<TAB>WAV_PATH<TAB>DEVICE" as (wav_path, device), or None."""
    parts = line.rstrip("\n").split("\t")
    if len(parts) != 3 or parts[0] != "record" or not parts[1]:
        return None
    try:
        return parts[1], parse_device(parts[2])
    except Exception:  # noqa: BLE001 - any bad device is a bad line
        return None


def standby(out):
    reporter = Reporter(out)
    try:
        pyaudio = load_pyaudio()
        audio = pyaudio.PyAudio()
    except ImportError as error:
        return reporter.fail(f"PyAudio is not available: {error}")
    except OSError as error:
        return reporter.fail(f"cannot start the audio system: {describe(error)}")
    try:
        reporter.say("STANDBY")
        try:
            line = sys.stdin.buffer.readline().decode("utf-8", errors="replace") if sys.stdin else ""
        except (OSError, ValueError):
            line = ""
        if not line:
            return 0  # let go unused
        asked = parse_record_line(line)
        if asked is None:
            return reporter.fail(f"expected a record line, got {line.strip()!r}")
        wav_path, device = asked
        try:
            sink = WavSink(wav_path, channels_of(device))
        except OSError as error:
            return reporter.fail(f"cannot write {wav_path}: {error.strerror}")
        with sink:
            # From here capture_then_close ends the audio system, whatever happens.
            owned, audio = audio, None
            return capture_then_close(pyaudio, owned, device, sink, wav_path, reporter)
    finally:
        if audio is not None:
            audio.terminate()


def ends_within(action, seconds):
    """Runs `action` on a thread of its own and waits at most `seconds` for it: PortAudio may never
    return from closing a stream whose device has gone. Gives whether it ended."""
    import threading  # noqa: PLC0415

    worker = threading.Thread(target=action, daemon=True)
    worker.start()
    worker.join(seconds)
    return not worker.is_alive()


def own_source_output():
    """The index of the source this process records from, as the sound server sees it, or None."""
    import json  # noqa: PLC0415
    import subprocess  # noqa: PLC0415

    try:
        done = subprocess.run(["pactl", "--format=json", "list", "source-outputs"], capture_output=True,
                              timeout=SERVER_TIMEOUT_SECONDS, stdin=subprocess.DEVNULL, check=False)
        outputs = json.loads(done.stdout.decode("utf-8", errors="replace")) if done.returncode == 0 else []
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return None
    me = str(os.getpid())
    for output in outputs if isinstance(outputs, list) else []:
        properties = output.get("properties") if isinstance(output, dict) else None
        if isinstance(properties, dict) and properties.get("application.process.id") == me:
            source = output.get("source")
            return source if isinstance(source, int) else None
    return None


def watch_source_moves(reporter, ended, interval=1.0):
    """Says MOVED when the server moves this recording to another source (its own device gone,
    or the user moved it in the desktop's sound settings), so the user knows what is recorded."""
    recorded_from = own_source_output()
    while recorded_from is not None and not ended.wait(interval):
        now = own_source_output()
        if now is None or now == recorded_from:
            continue
        recorded_from = now
        label = next((s["label"] for s in server_sources() or [] if s["index"] == now), f"source {now}")
        reporter.say(f"MOVED {label}")


def capture(pyaudio, audio, device, sink, wav_path, reporter):
    import queue  # noqa: PLC0415
    import threading  # noqa: PLC0415
    import time  # noqa: PLC0415

    blocks = queue.Queue()
    try:
        inputs = open_inputs(pyaudio, audio, device, blocks)
    except (OSError, ValueError) as error:
        name = "the default input" if device is None else f"input device {device}"
        return reporter.fail(f"cannot open {name}: {describe(error)}")
    threading.Thread(target=wait_for_stop, args=(blocks, STOP), daemon=True).start()
    meter = LevelMeter(reporter)
    joiner = ChannelJoiner(len(inputs))
    ready = False
    ended = threading.Event()
    last_block = [None] * len(inputs)

    def keep(side, block):
        nonlocal ready
        frames, mixed = joiner.add(side, inputs[side][1](block))
        sink.write(frames)
        last_block[side] = time.monotonic()
        if not ready and all(seen is not None for seen in last_block):
            ready = True
            reporter.say("READY")
            import shutil  # noqa: PLC0415

            if shutil.which("pactl"):
                threading.Thread(target=watch_source_moves, args=(reporter, ended), daemon=True).start()
        if ready:
            meter.add(mixed)

    def stalled_now():
        # Every input must keep sending: a microphone gone while the computer's sound goes on is a fault too.
        return ready and any(time.monotonic() - seen > STALL_SECONDS for seen in last_block)

    stalled = False
    try:
        while True:
            try:
                # Before the first block the stream may still be starting; after it, silence is a fault.
                block = blocks.get(timeout=STALL_SECONDS if ready else None)
            except queue.Empty:
                stalled = True
                break
            if block is STOP:
                break
            keep(*block)
            if stalled_now():
                stalled = True
                break
    except KeyboardInterrupt:
        pass
    except OSError as error:
        return reporter.fail(f"cannot write {wav_path}: {error.strerror}")
    finally:
        ended.set()
        for stream, _ in inputs:
            if stalled:
                ends_within(stream.close, 2.0)
            else:
                stream.stop_stream()
                stream.close()
    if stalled:
        # What was captured is in the file, complete: the application transcribes it.
        try:
            sink.write(joiner.finish()[0])
        except OSError:
            pass
        reporter.fail(STALLED)
        return STALLED_STATUS
    # Blocks captured between the stop request and the stream's end still belong to the recording.
    try:
        while True:
            block = blocks.get_nowait()
            if block is not STOP:
                side, data = block
                sink.write(joiner.add(side, inputs[side][1](data))[0])
    except queue.Empty:
        pass
    except OSError as error:
        return reporter.fail(f"cannot write {wav_path}: {error.strerror}")
    try:
        sink.write(joiner.finish()[0])
    except OSError as error:
        return reporter.fail(f"cannot write {wav_path}: {error.strerror}")
    return 0


def server_sources():
    """The sound server's sources as [{"index", "name", "label", "monitor", "output"}] ("output":
    the name of the sink a monitor listens to, else ""), or None where no PulseAudio-speaking server
    answers (pactl missing, no server, or too old for JSON)."""
    import json  # noqa: PLC0415
    import subprocess  # noqa: PLC0415

    def listed(kind):
        done = subprocess.run(["pactl", "--format=json", "list", kind], capture_output=True,
                              timeout=SERVER_TIMEOUT_SECONDS, stdin=subprocess.DEVNULL, check=False)
        if done.returncode != 0:
            return None
        return json.loads(done.stdout.decode("utf-8", errors="replace"))

    try:
        sources, sinks = listed("sources"), listed("sinks")
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return None
    if not isinstance(sources, list) or not isinstance(sinks, list):
        return None
    outputs = {sink.get("name"): sink.get("description") or sink.get("name") for sink in sinks if isinstance(sink, dict)}
    found = []
    for source in sources:
        if not isinstance(source, dict) or not isinstance(source.get("index"), int) or not source.get("name"):
            continue
        monitored = source.get("monitor_source") or ""
        if monitored:
            label = f"Computer sound ({outputs.get(monitored) or monitored})"
        else:
            label = source.get("description") or source["name"]
        found.append({"index": source["index"], "name": source["name"], "label": label, "monitor": bool(monitored),
                      "output": monitored})
    # Microphones before the computer's own sound, each kind in the server's order.
    found.sort(key=lambda source: source["monitor"])
    return found


def server_defaults():
    """The server's default (sink name, source name); empty texts where it has none or cannot say."""
    import json  # noqa: PLC0415
    import subprocess  # noqa: PLC0415

    try:
        done = subprocess.run(["pactl", "--format=json", "info"], capture_output=True,
                              timeout=SERVER_TIMEOUT_SECONDS, stdin=subprocess.DEVNULL, check=False)
        info = json.loads(done.stdout.decode("utf-8", errors="replace")) if done.returncode == 0 else {}
    except (OSError, ValueError, subprocess.TimeoutExpired):
        info = {}
    if not isinstance(info, dict):
        info = {}
    return str(info.get("default_sink_name") or ""), str(info.get("default_source_name") or "")


def microphone_and_monitor(sources=None, defaults=None):
    """The source names MIC_AND_COMPUTER records: the default input when it is a microphone (else the
    first microphone), and the default output's monitor (else the first monitor)."""
    sources = server_sources() if sources is None else sources
    default_sink, default_source = server_defaults() if defaults is None else defaults
    microphones = [s for s in sources or [] if not s["monitor"]]
    monitors = [s for s in sources or [] if s["monitor"]]
    if not microphones or not monitors:
        raise ValueError("recording the microphone with the computer's sound needs a PulseAudio or PipeWire "
                         "sound server with a microphone and an output")
    microphone = next((s for s in microphones if s["name"] == default_source), microphones[0])
    monitor = next((s for s in monitors if s["output"] == default_sink), monitors[0])
    return microphone["name"], monitor["name"]


def server_device(audio):
    """The PortAudio device that leads to the sound server (ALSA's "pulse", else "default")."""
    names = [str(audio.get_device_info_by_index(i).get("name", "")) for i in range(audio.get_device_count())]
    for name in ("pulse", "default"):
        if name in names:
            return names.index(name)
    return None


def route_to_source(audio, device):
    """For an index that names a server source: points the server's client library at it and gives
    the PortAudio device that leads to the server. Other indices come back as they are."""
    if device is None or device < SOURCE_BASE:
        return device
    wanted = device - SOURCE_BASE
    sources = server_sources() or []
    source = next((s for s in sources if s["index"] == wanted), None)
    if source is None:
        raise ValueError(f"the sound source {device} is no longer there (list the devices again)")
    # Read when the stream connects, which is after this: the server records from this source.
    os.environ["PULSE_SOURCE"] = source["name"]
    return server_device(audio)


def find_input_devices(audio):
    devices = []
    for index in range(audio.get_device_count()):
        info = audio.get_device_info_by_index(index)
        if int(info.get("maxInputChannels", 0)) > 0:
            devices.append({"index": index, "name": str(info.get("name", ""))})
    return devices


def list_devices(out):
    try:
        pyaudio = load_pyaudio()
        audio = pyaudio.PyAudio()
    except ImportError as error:
        return answer(out, {"error": f"PyAudio is not available: {error}"}, 1)
    except OSError as error:
        return answer(out, {"error": f"Cannot start the audio system: {describe(error)}"}, 1)
    try:
        sources = server_sources()
        if sources:
            devices = [{"index": SOURCE_BASE + s["index"], "name": s["label"]} for s in sources]
            if any(s["monitor"] for s in sources) and any(not s["monitor"] for s in sources):
                devices.append({"index": MIC_AND_COMPUTER, "name": MIC_AND_COMPUTER_NAME})
        else:
            devices = find_input_devices(audio)
    except (OSError, ValueError) as error:
        return answer(out, {"error": f"Cannot read the audio devices: {describe(error)}"}, 1)
    finally:
        audio.terminate()
    if not devices:
        return answer(out, {"error": "No audio input device found"}, 1)
    return answer(out, {"devices": devices}, 0)


def claim_stdout():
    """Keeps standard output for our own words and points fd 1 at standard error.

    The C libraries under PortAudio (ALSA, JACK) print diagnostics; any that reached standard output
    would corrupt list mode's JSON line, or break record mode's silence there.
    Returns a file on the original standard output.
    """
    sys.stdout.flush()
    try:
        own = os.fdopen(os.dup(1), "w", encoding="utf-8")
    except OSError:
        return open(os.devnull, "w", encoding="utf-8")  # no standard output to keep
    try:
        os.dup2(2, 1)
    except OSError:
        pass  # no standard error to borrow: fd 1 stays as it was
    return own


def answer(out, document, status):
    import json  # noqa: PLC0415

    print(json.dumps(document), file=out, flush=True)
    return status


def parse_arguments(argv):
    # The common case is read by hand: importing argparse would add ~25 ms to the start of every recording.
    if len(argv) == 3 and argv[0] == "record":
        try:
            return "record", argv[1], parse_device(argv[2])
        except Exception:  # noqa: BLE001 - argparse below says what is wrong
            pass
    if argv == ["list"]:
        return "list", None, None
    if argv == ["standby"]:
        return "standby", None, None
    import argparse  # noqa: PLC0415

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest="mode", required=True)
    record_mode = modes.add_parser("record", help="record into a WAV file until a line or end of input")
    record_mode.add_argument("wav_path", help="the WAV file to write (replaced)")
    record_mode.add_argument("device", type=parse_device, help='"default" or a device index from list mode')
    modes.add_parser("list", help="print the input devices as one JSON object")
    modes.add_parser("standby", help="load the audio system and wait for a record line")
    args = parser.parse_args(argv)
    return args.mode, getattr(args, "wav_path", None), getattr(args, "device", None)


def main():
    mode, wav_path, device = parse_arguments(sys.argv[1:])
    with claim_stdout() as out:
        if mode == "list":
            return list_devices(out)
        status = standby(out) if mode == "standby" else record(wav_path, device, out)
    if status == STALLED_STATUS:
        # PortAudio may still hang on the vanished device at exit: leave at once, the file is whole.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(1)
    return status


if __name__ == "__main__":
    sys.exit(main())
