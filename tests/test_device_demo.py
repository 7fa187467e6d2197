"""The tutorial script examples/demo.py: heard on the test audio server, or
written to a WAV file when there is no server to play on."""

import re
import wave

import numpy as np
import pytest

from conftest import ROOT, run_python


def run_demo(dravelin_path, env, tmp, cwd_file=None):
    """Runs the demo for 2 s with a temporary folder of its own, which it must leave empty."""
    dravelin_path = dravelin_path.resolve()
    code = (f"import runpy, sys, os\nos.chdir({str(cwd_file)!r})\n" if cwd_file else "import runpy, sys\n")
    code += (f"sys.argv = ['demo.py', {str(dravelin_path)!r}, '2']\n"
             f"runpy.run_path({str(ROOT / 'examples' / 'demo.py')!r}, run_name='__main__')\n")
    tmp.mkdir()
    proc = run_python(code, env={**env, "TMPDIR": str(tmp)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert not list(tmp.iterdir())  # nothing of the demo's left behind
    return proc.stdout, proc.stderr


ARPEGGIO_PEAK = 0.8 * 32768  # the demo's sound, which ring modulation does not make louder


# What ALSA and JACK print while PortAudio probes cards and servers.
AUDIO_LIBRARY_LINE = re.compile(r"^(ALSA lib |Cannot connect to server|jack server|JackShm)", re.M)


def test_demo_plays_through_dravelin(server, dravelin_path, tmp_path):
    samples, (out, err) = server.record(lambda: run_demo(dravelin_path, server.env(), tmp_path / "tmp"))
    assert not AUDIO_LIBRARY_LINE.search(err), err
    assert "Playing 2 s of the arpeggio through" in out and out.rstrip().endswith("Done.")
    left = samples[:, 0]
    assert ARPEGGIO_PEAK / 2 < np.abs(left).max() <= ARPEGGIO_PEAK  # at its own level
    assert np.count_nonzero(left) > 44100  # more than a second of sound


def test_demo_without_a_device_writes_a_wav_file(server, dravelin_path, tmp_path):
    out, err = run_demo(dravelin_path, server.env(server=False), tmp_path / "tmp", cwd_file=server.dir)
    assert not AUDIO_LIBRARY_LINE.search(err), err
    path = server.dir / "dravelin-demo.wav"
    assert "No output device to play on" in out and f"to {path}" in out
    with wave.open(str(path)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, 44100)
        frames = np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, 2)
    assert len(frames) > 1.9 * 44100 and np.array_equal(frames[:, 0], frames[:, 1])
    assert ARPEGGIO_PEAK / 2 < np.abs(frames).max() <= ARPEGGIO_PEAK  # as the device would play it


@pytest.mark.parametrize("serve", [True, False], ids=["server", "no server"])
def test_audio_library_diagnostics_show_when_asked_for(server, dravelin_path, serve, tmp_path):
    _, err = run_demo(dravelin_path, {**server.env(server=serve), "SONDREL_AUDIO_DEBUG": "1"}, tmp_path / "tmp",
                      cwd_file=server.dir)
    shown = set(AUDIO_LIBRARY_LINE.findall(err))
    assert "jack server" in shown  # JACK looks for its server either way
    assert serve or "ALSA lib " in shown  # ALSA's pulse plug-in finds no server
