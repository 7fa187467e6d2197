"""The recorder the playback tests hear with: a sound started inside the
recording is in it from its first sample to its last, after silence; a
recording that began after the sound did is taken again, and never passed on."""

import subprocess

import numpy as np
import pytest

from audio_server import ATTEMPTS, RATE, SINKS, began_late
from conftest import scaled


def pacat(server, raw, channels=2):
    """pacat playing the raw 16-bit file into the sink of that many channels."""
    return subprocess.Popen(["pacat", "-d", SINKS[channels], "--raw", "--format=s16le", f"--rate={RATE}",
                             f"--channels={channels}", str(raw)], env=server.tool_env())


@pytest.mark.parametrize("channels", [1, 2])
def test_a_sound_started_inside_is_recorded_whole_after_silence(server, channels):
    rng = np.random.default_rng(channels)
    sound = rng.integers(-20000, 20000, (RATE // 3, channels), dtype="<i2")
    sound[0] = 12345  # loud at once, so its start is plain
    raw = server.dir / "sound.raw"
    sound.tofile(raw)

    def play():
        return pacat(server, raw, channels).wait(timeout=scaled(30))

    recorded, code = server.record(play, channels)
    assert code == 0
    start = np.flatnonzero(recorded.any(axis=1))[0]
    assert not began_late(recorded) and start > 0
    assert np.array_equal(recorded[start:start + len(sound)], sound)
    assert not recorded[start + len(sound):].any()


def test_a_recording_begun_after_the_sound_is_taken_again_and_never_passed_on(server):
    # A sound playing before every recording starts: each one begins late.
    raw = server.dir / "endless.raw"
    np.full((RATE * 60, 2), 1000, "<i2").tofile(raw)
    playing = pacat(server, raw)
    calls = []
    try:
        for _ in range(ATTEMPTS * 10):  # until the sink is playing it
            with server.recording() as probe:
                pass
            if probe.samples.any():
                break
        with pytest.raises(AssertionError) as e:
            server.record(lambda: calls.append(len(calls)))
    finally:
        playing.kill()
        playing.wait()
    assert str(e.value) == f"each of {ATTEMPTS} recordings began after the sound did"
    assert calls == list(range(ATTEMPTS))
