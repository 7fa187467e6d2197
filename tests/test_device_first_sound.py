"""When a PaAudioDevice's sound begins after start(), heard on a real audio
server: the sink is recorded while a child starts a device, and the recording
is put on the clock the child read at start() (the system's monotonic clock)
by the times its data arrived."""

import json
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from audio_server import RATE
from conftest import child_env
from device_child import PRELUDE, run_child
from timed_recording import TimedRecording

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

# The recorder's delay beside the device's (the sink's and parec's own
# latency, 20 ms asked) and the ticks start() runs on a busy machine.
SLACK_S = 0.05


def play_from_start(server, nframes):
    """The recording (stopped) and the child's report."""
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
        rec.stop()
    return rec, json.loads(stdout.split("RESULT ")[-1])


@pytest.mark.parametrize("nframes", [4096, 512])
def test_the_sound_begins_with_the_stream(server, nframes):
    # The stream's first callback plays the first buffer: no silence before
    # it but the recorder's and the machine's delay (a buffer of 4096 frames
    # lasts 93 ms).
    rec, child = play_from_start(server, nframes)
    silence = rec.seconds_to_first_sound(child["started"])
    assert silence <= SLACK_S, \
        f"{1000 * silence:.1f} ms from start() to the first sound ({silence * RATE / nframes:.2f} buffers)"
    # From there on a steady sound: the start leaves no gap behind it.
    heard = rec.frames[rec.first_sound():]
    heard = heard[:np.flatnonzero(np.any(heard != 0, axis=1))[-1] + 1]
    gap = f"a gap at frame {np.argmax(np.any(heard == 0, axis=1))} of the sound"
    # A 512-frame buffer lasts 11.6 ms: a machine whose every core is busy may
    # not run the stream's thread in time, and the audio library then reports
    # the underflow, below a sound heard whole or with its gap, which is the
    # machine's, not the start's; a 93 ms buffer has room for any such delay.
    if nframes >= 4096:
        assert np.all(heard != 0), gap
        assert child["underruns"] == 0
    else:
        assert np.all(heard != 0) or child["underruns"] > 0, gap + " with no underflow reported"


# What the first pull of a source does to its device while start() runs it.
DURING_START = [
    ("d.close()", ["err", "Exception", "PaAudioDevice.start: PaAudioDevice is not open", ""], False),
    ("d.start()", ["err", "Exception", "PaAudioDevice.start: PaAudioDevice is already running", ""], True),
]


@pytest.mark.parametrize("call, outcome, playing", DURING_START, ids=[c[0] for c in DURING_START])
def test_a_source_that_closes_or_starts_its_device_during_start(server, call, outcome, playing):
    got = run_child(f"""
        d = sondrel.PaAudioDevice(nframes=512)
        class Meddling(Blocks):
            def _grabdata(self, leng):
                if not self.asked:
                    {call}
                return super()._grabdata(leng)
        d.attach(Meddling(np.full(44100, 0.1, dtype="f"), loops=-1))
        d.open()
        outcome = attempt(d.start)
        playing = d.is_active() == 1
        with contextlib.redirect_stdout(io.StringIO()):
            if playing:
                d.stop()
                d.close()
        report([outcome, playing])
    """, server.env())
    assert got == [outcome, playing]
