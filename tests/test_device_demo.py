"""The tutorial script examples/demo.py: heard on the test audio server, or
written to a WAV file when there is no server to play on."""

import wave

import numpy as np

from audio_server import server  # noqa: F401  (the fixture)
from conftest import ROOT, run_python


def run_demo(dravelin_path, env, cwd_file=None):
    dravelin_path = dravelin_path.resolve()
    code = (f"import runpy, sys, os\nos.chdir({str(cwd_file)!r})\n" if cwd_file else "import runpy, sys\n")
    code += (f"sys.argv = ['demo.py', {str(dravelin_path)!r}, '2']\n"
             f"runpy.run_path({str(ROOT / 'examples' / 'demo.py')!r}, run_name='__main__')\n")
    proc = run_python(code, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


def test_demo_plays_through_dravelin(server, dravelin_path):
    with server.recording() as rec:
        out = run_demo(dravelin_path, server.env())
    assert "Playing 2 s of the arpeggio through" in out and out.rstrip().endswith("Done.")
    left = rec.samples[:, 0]
    assert np.abs(left).max() == 29789  # normalized to 1/1.1 of full scale
    assert np.count_nonzero(left) > 44100  # more than a second of sound


def test_demo_without_a_device_writes_a_wav_file(server, dravelin_path):
    out = run_demo(dravelin_path, server.env(server=False), cwd_file=server.dir)
    path = server.dir / "dravelin-demo.wav"
    assert "No output device to play on" in out and f"to {path}" in out
    with wave.open(str(path)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, 44100)
        frames = np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, 2)
    assert len(frames) > 1.9 * 44100 and np.array_equal(frames[:, 0], frames[:, 1])
    assert 29000 < np.abs(frames).max() < 30000
