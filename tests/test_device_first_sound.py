"""When a PaAudioDevice's sound begins after start(), heard on a real audio
server: the sink is recorded while a child starts a device, and the recording
is put on the clock the child read at start() (the system's monotonic clock)
by the times its data arrived."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from audio_server import RATE, SINKS
from conftest import child_env
from device_child import PRELUDE

# The child opens the device, says so, and starts it when told; it reports the
# monotonic time at which it called start().
CHILD = PRELUDE + textwrap.dedent('''
    nframes = int(sys.argv[1])
    d = sondrel.PaAudioDevice(nframes=nframes)
    d.attach(Blocks(np.full(44100, 0.5, dtype="f"), loops=-1))
    d.open()
    print("OPENED", flush=True)
    sys.stdin.readline()
    started = time.monotonic()
    d.start()
    time.sleep(1.5)
    with contextlib.redirect_stdout(io.StringIO()):
        d.stop()
    d.close()
    report({"started": started, "underruns": d._underruns()})
''')

# The recorder's delay beside the device's: the sink's and parec's own latency
# (20 ms asked), and a busy machine's scheduling.
SLACK_S = 0.1


class TimedRecording:
    """parec on the sink's monitor, each chunk's arrival timed. Delays only make
    data arrive later, so the earliest arrival less the audio before it puts
    frame 0 on the monotonic clock, late by the recorder's latency at most."""

    def __init__(self, server):
        self.proc = subprocess.Popen(["parec", "-d", SINKS[2] + ".monitor", "--raw", "--format=s16le",
                                      f"--rate={RATE}", "--channels=2", "--latency-msec=20"],
                                     stdout=subprocess.PIPE, env=server._tool_env())
        self.data, self.origin = bytearray(), float("inf")
        self.reader = threading.Thread(target=self._read)
        self.reader.start()
        server._wait_for_recorder()

    def _read(self):
        while chunk := os.read(self.proc.stdout.fileno(), 1 << 14):
            now = time.monotonic()
            self.data += chunk
            self.origin = min(self.origin, now - len(self.data) / 4 / RATE)

    def stop(self):
        self.proc.terminate()
        self.reader.join(timeout=30)
        self.proc.wait(timeout=30)
        return np.frombuffer(bytes(self.data[:len(self.data) // 4 * 4]), dtype="<i2").reshape(-1, 2)


def play_from_start(server, nframes):
    """The recording, its origin on the monotonic clock, and the child's report."""
    rec = TimedRecording(server)
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(nframes)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=child_env(server.env()))
    try:
        assert child.stdout.readline().strip() == "OPENED", child.stderr.read()[-4000:]
        child.stdin.write("go\n")
        child.stdin.flush()
        stdout, stderr = child.communicate(timeout=120)
        assert child.returncode == 0 and "RESULT " in stdout, stderr[-4000:]
        time.sleep(0.5)  # the last fragments reach the recorder
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        frames = rec.stop()
    return frames, rec.origin, json.loads(stdout.split("RESULT ")[-1])


@pytest.mark.parametrize("nframes", [4096, 512])
def test_the_first_buffer_is_heard_within_one_buffer_of_start(server, nframes):
    frames, origin, child = play_from_start(server, nframes)
    sound = np.flatnonzero(np.any(frames != 0, axis=1))
    assert len(sound), f"nothing was heard in {len(frames)} frames"
    silence = origin + sound[0] / RATE - child["started"]
    assert silence <= nframes / RATE + SLACK_S, \
        f"{1000 * silence:.1f} ms from start() to the first sound ({silence * RATE / nframes:.2f} buffers)"
    # From there on a steady sound: the start leaves no gap behind it.
    heard = frames[sound[0]:sound[-1] + 1]
    assert np.all(heard != 0), f"a gap at frame {np.argmax(np.any(heard == 0, axis=1))} of the sound"
    assert child["underruns"] == 0
