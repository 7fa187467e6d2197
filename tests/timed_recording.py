"""The test audio server's sink recorded on the system's monotonic clock, so
that a frame of the recording can be set beside a time another process read
(when it called start(), say)."""

import os
import subprocess
import threading
import time

import numpy as np

from audio_server import LEAD_SECONDS, RATE, SINKS
from conftest import scaled


class TimedRecording:
    """parec on the sink's monitor, each chunk's arrival timed. Delays only make
    data arrive later, so the earliest arrival less the audio before it puts
    frame 0 on the monotonic clock, late by the recorder's latency at most."""

    def __init__(self, server):
        self.proc = subprocess.Popen(["parec", "-d", SINKS[2] + ".monitor", "--raw", "--format=s16le",
                                      f"--rate={RATE}", "--channels=2", "--latency-msec=20"],
                                     stdout=subprocess.PIPE, env=server.tool_env())
        self.data, self.origin = bytearray(), float("inf")
        self.reader = threading.Thread(target=self._read)
        self.reader.start()
        # Started once the recorder is hearing the sink.
        deadline = time.monotonic() + scaled(20)
        while len(self.data) < int(LEAD_SECONDS * RATE) * 4:
            assert self.proc.poll() is None, f"parec ended ({self.proc.returncode}) before it connected"
            assert time.monotonic() < deadline, f"parec has not connected within {scaled(20)} s"
            time.sleep(0.01)

    def _read(self):
        while chunk := os.read(self.proc.stdout.fileno(), 1 << 14):
            now = time.monotonic()
            self.data += chunk
            self.origin = min(self.origin, now - len(self.data) / 4 / RATE)

    def stop(self):
        """Ends the recording; returns its int16 frames, shape (frames, 2)."""
        self.proc.terminate()
        self.reader.join(timeout=30)
        self.proc.wait(timeout=30)
        self.frames = np.frombuffer(bytes(self.data[:len(self.data) // 4 * 4]), dtype="<i2").reshape(-1, 2)
        return self.frames

    def first_sound(self):
        """The index of the first frame that is not silent (after stop()); None if all are."""
        sound = np.flatnonzero(np.any(self.frames != 0, axis=1))
        return int(sound[0]) if len(sound) else None

    def seconds_to_first_sound(self, moment):
        """From `moment` (time.monotonic() in any process) to the first sound."""
        first = self.first_sound()
        assert first is not None, f"nothing was heard in {len(self.frames)} frames"
        return self.origin + first / RATE - moment
