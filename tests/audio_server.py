"""A private PulseAudio daemon for the device tests: null sinks to play into,
their monitors recorded with parec, and the environment a child process needs
so that PortAudio (through ALSA's pulse plug-in) plays into it."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pytest

from conftest import scaled

RATE = 44100
# One null sink per channel count the tests play with; the stereo one is the
# default. Their channel maps are the ones ALSA's pulse plug-in gives a stream
# of that many channels, so the server copies samples through unchanged.
SINKS = {2: "sondrel_stereo", 1: "sondrel_mono", 4: "sondrel_quad"}
CHANNEL_MAPS = {1: "mono", 2: "front-left,front-right", 4: "front-left,front-right,rear-left,rear-right"}

# A recording is taken again when it began after the sound did, at most this many times in all.
ATTEMPTS = 3
# What the recorder must hold before a recording counts as begun (it hears the
# sink's silence from the moment it is connected), and how much it must hear
# after the block ended, so that the last fragments played are in it.
LEAD_SECONDS = 0.05
TAIL_SECONDS = 0.5

# ALSA's default device is the pulse plug-in; nothing else of the system's ALSA setup.
ASOUND_CONF = "pcm.!default { type pulse }\nctl.!default { type pulse }\n"


class AudioServer:
    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="sondrel-pulse-"))
        self.runtime = self.dir / "runtime"
        self.runtime.mkdir()
        (self.dir / "state").mkdir()
        (self.dir / "asound.conf").write_text(ASOUND_CONF)
        self.pid = None

    def env(self, sink_channels=2, server=True):
        """Environment for a child process; server=False points it at a socket nobody listens on."""
        socket = self.runtime / "native" if server else self.dir / "nobody" / "native"
        return {
            "PULSE_RUNTIME_PATH": str(self.runtime),
            "PULSE_STATE_PATH": str(self.dir / "state"),
            "PULSE_SERVER": f"unix:{socket}",
            "PULSE_SINK": SINKS[sink_channels],
            "ALSA_CONFIG_PATH": str(self.dir / "asound.conf"),
            "JACK_NO_START_SERVER": "1",
        }

    def tool_env(self):
        """The environment of the server's own tools (pactl, parec, pacat): no sanitizer runtime."""
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        env.update(self.env())
        return env

    def start(self):
        for tool in ("pulseaudio", "parec", "pactl"):
            assert shutil.which(tool), f"{tool} is missing (Debian pulseaudio, pulseaudio-utils)"
        args = ["pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit",
                "--log-target=file:" + str(self.dir / "pulse.log"),
                "-L", "module-native-protocol-unix auth-anonymous=1", "-L", "module-always-sink"]
        # norewinds: a stream that starts is mixed in after what the sink already
        # rendered, so the monitor never loses the start of a sound.
        for channels, name in SINKS.items():
            args += ["-L", f"module-null-sink sink_name={name} rate={RATE} channels={channels} "
                              f"channel_map={CHANNEL_MAPS[channels]} norewinds=1"]
        subprocess.run(args, env=self.tool_env(), check=True, capture_output=True, timeout=scaled(30))
        deadline = time.monotonic() + scaled(10)
        while time.monotonic() < deadline:
            pidfile = self.runtime / "pid"
            if pidfile.exists() and pidfile.read_text().strip():
                self.pid = int(pidfile.read_text().split()[0])
                if self.pactl("info").returncode == 0:
                    break
            time.sleep(0.05)
        assert self.pid, f"pulseaudio did not start: {(self.dir / 'pulse.log').read_text()}"
        self.pactl("set-default-sink", SINKS[2])
        return self

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.tool_env(), capture_output=True, text=True,
                              timeout=scaled(30))

    def stop(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGTERM)
                for _ in range(100):
                    os.kill(self.pid, 0)
                    time.sleep(0.05)
            except ProcessLookupError:
                pass
            self.pid = None
        shutil.rmtree(self.dir, ignore_errors=True)

    @contextmanager
    def recording(self, channels=2):
        """Records the sink's monitor while the block runs; yields a holder whose
        .samples (after the block) is an int16 array of shape (frames, channels).
        The block starts once the recorder is hearing the sink, and the recording
        ends once it has heard TAIL_SECONDS more after the block."""
        out = self.dir / f"capture-{time.monotonic_ns()}.raw"
        frame = 2 * channels
        holder = Recording()
        with open(out, "wb") as f:
            rec = subprocess.Popen(["parec", "-d", SINKS[channels] + ".monitor", "--raw", "--format=s16le",
                                    f"--rate={RATE}", f"--channels={channels}",
                                    f"--channel-map={CHANNEL_MAPS[channels]}", "--latency-msec=20"],
                                   stdout=f, env=self.tool_env())
            try:
                self._wait_for_bytes(out, rec, 0, int(LEAD_SECONDS * RATE) * frame, "connected")
                yield holder
                self._wait_for_bytes(out, rec, out.stat().st_size, int(TAIL_SECONDS * RATE) * frame,
                                     "caught up with the sound")
            finally:
                rec.send_signal(signal.SIGINT)
                try:
                    rec.wait(timeout=scaled(10))
                except subprocess.TimeoutExpired:
                    rec.kill()
                    rec.wait()
        data = np.fromfile(out, dtype="<i2")
        holder.samples = data[:len(data) - len(data) % channels].reshape(-1, channels)
        out.unlink()

    @staticmethod
    def _wait_for_bytes(out, rec, since, count, what):
        """Waits until the recorder has written count bytes after the first since."""
        deadline = time.monotonic() + scaled(20)
        while out.stat().st_size < since + count:
            assert rec.poll() is None, f"parec ended ({rec.returncode}) before it {what}"
            assert time.monotonic() < deadline, f"parec has not {what} within {scaled(20)} s"
            time.sleep(0.01)

    def record(self, play, channels=2):
        """Calls play() while recording the sink of that many channels; returns
        the samples and what play() returned. A recording whose first sound is at
        its very start began after the sound did (the recorder fell behind before
        the sound started): it is taken again, up to ATTEMPTS in all. Any other
        recording is returned as it is, for the test to judge."""
        for _ in range(ATTEMPTS):
            with self.recording(channels) as rec:
                result = play()
            if not began_late(rec.samples):
                return rec.samples, result
        raise AssertionError(f"each of {ATTEMPTS} recordings began after the sound did")


@pytest.fixture(scope="module")
def server():
    """A daemon of its own for each test module that uses this fixture."""
    srv = AudioServer().start()
    yield srv
    srv.stop()


class Recording:
    samples = None


def began_late(samples):
    """Whether a recording holds sound from its first frames: one that began in
    time starts with the sink's silence, heard before the sound was started."""
    lead = int(LEAD_SECONDS * RATE) // 2
    return bool(samples[:lead].any())
