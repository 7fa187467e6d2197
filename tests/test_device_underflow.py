"""Gaps below the device's own buffers: the whole child process is stopped for
a while (SIGSTOP), so the audio server runs dry, and the device counts that
gap among its underruns though both of its buffers were full all along."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import child_env
from device_child import PRELUDE

CHILD = PRELUDE + '''
d = sondrel.PaAudioDevice(nframes=512)
d.attach(Blocks(np.full(44100, 0.5, dtype="f"), loops=-1))
d.open()
d.start()
print("STARTED", flush=True)
time.sleep(3)
with contextlib.redirect_stdout(io.StringIO()):
    d.stop()
d.close()
report(d._underruns())
'''


def gaps(frames):
    """Runs of silent frames between the first and the last sound."""
    sound = np.flatnonzero(np.any(frames != 0, axis=1))
    return int(np.count_nonzero(np.diff(sound) > 1))


@pytest.mark.parametrize("pause_s", [0.05, 0.5])
def test_a_gap_the_device_ran_dry_for_is_counted(server, pause_s):
    with server.recording() as rec:
        child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=child_env(server.env()))
        try:
            assert child.stdout.readline().strip() == "STARTED", child.stderr.read()[-4000:]
            time.sleep(1)
            os.kill(child.pid, signal.SIGSTOP)
            time.sleep(pause_s)
            os.kill(child.pid, signal.SIGCONT)
            stdout, stderr = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert child.returncode == 0 and "RESULT " in stdout, stderr[-4000:]
    underruns = int(stdout.split("RESULT ")[-1])
    # One underflow may be heard as more than one gap (the server starts the
    # stream again with what it has), so the count is only held to be there.
    heard = gaps(rec.samples)
    assert heard >= 1, "the pause left no gap to count"
    assert underruns >= 1, f"{heard} gaps heard, none counted"
