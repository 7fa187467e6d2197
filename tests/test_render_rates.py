"""Renders at the rate of their sound: process(samplerate=) and Chain.process
switch a plug-in at another rate first, and render_batch renders every file
at its own rate and writes it there; its outputs are whole, single and
reported as they are."""

import os
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest

import sondrel
from conftest import inherit_sanitizer, isolated_limits
from sound_files import encode

ZAM_DELAY = "/usr/lib/vst/ZamDelay-vst.so"  # a 160 ms echo by default


@pytest.fixture(autouse=True)
def workers(monkeypatch):
    inherit_sanitizer(monkeypatch)


def impulse(frames=20000):
    x = np.zeros((1, frames), "f")
    x[0, 0] = 1.0
    return x


def echo_at(out):
    """The frame of the echo: the loudest after the dry impulse has gone."""
    return int(1000 + np.argmax(np.abs(out[0, 1000:])))


def at_160_ms(out, rate):
    """Whether the echo comes 160 ms after the impulse at rate: a few frames more
    through ZamDelay's filter (at a wrong rate it would be hundreds off)."""
    return 0 <= echo_at(out) - round(0.160 * rate) < 8


def sources(tmp_path):
    assert Path(ZAM_DELAY).is_file(), f"{ZAM_DELAY} is not installed"
    paths = {}
    for rate in (44100, 48000, 96000):
        paths[rate] = encode(impulse(rate // 2)[0], tmp_path / f"imp{rate}.wav", rate, 1, "-e", "floating-point")
    return paths


@pytest.mark.parametrize("isolated", [False, True])
@pytest.mark.parametrize("through", ["plugin", "chain"])
def test_the_echo_lands_at_160_ms_at_the_rate_of_the_sound(tmp_path, isolated, through):
    options = {"isolated": True, **isolated_limits()} if isolated else {}
    plugin = sondrel.VstPlugin(dll=ZAM_DELAY, **options)
    render = plugin.process if through == "plugin" else sondrel.Chain([plugin]).process
    for rate, path in [*sources(tmp_path).items(), (44100, None)]:  # back to 44100 at the end
        audio, got_rate = sondrel.read(path) if path else (impulse(), 44100)
        assert got_rate == rate
        assert at_160_ms(render(audio, samplerate=rate), rate)
        assert at_160_ms(render(audio), rate)  # the instance keeps the rate
    with pytest.raises(ValueError, match="samplerate 0 is outside"):
        render(impulse(), samplerate=0)


def test_a_batch_renders_and_writes_each_file_at_its_own_rate(tmp_path):
    delay = sondrel.VstPlugin(dll=ZAM_DELAY)
    at48 = sondrel.VstPlugin(dll=ZAM_DELAY, samplerate=48000)
    paths = sources(tmp_path)
    jobs = [(delay, path, {}, tmp_path / f"out{rate}.flac") for rate, path in paths.items()]
    jobs += [(delay, impulse(), {}, tmp_path / "array44.wav"),  # an array renders at the plug-in's rate
             (at48, impulse(), {}, os.fsencode(tmp_path / "array48.wav")),  # a bytes path as a str
             (delay, impulse(), {"samplerate": 96000}, str(tmp_path / "array96.wav"))]
    rates = [*paths, 44100, 48000, 96000]
    results = sondrel.render_batch(jobs, workers=2)
    for (_, _, _, output), result, rate in zip(jobs, results, rates):
        assert isinstance(result, sondrel.Written), result
        assert result == os.fsdecode(output) and result.samplerate == rate and result.clipped == 0
        audio, written_rate = sondrel.read(result)
        assert written_rate == rate and at_160_ms(audio, rate)
    assert sorted(os.listdir(tmp_path)) == sorted([p.name for p in paths.values()] +
                                                  [os.path.basename(os.fsdecode(j[3])) for j in jobs])


def test_one_output_for_two_jobs_is_refused_before_anything_runs(tmp_path):
    delay = sondrel.VstPlugin(dll=ZAM_DELAY)
    (tmp_path / "sub").mkdir()
    jobs = [(delay, impulse(), {}, tmp_path / "a.wav"), (delay, impulse(), {}, tmp_path / "b.wav"),
            (delay, impulse(), {}, os.fsencode(tmp_path / "sub" / ".." / "a.wav"))]
    with pytest.raises(ValueError, match=r"jobs 0 and 2 both write .*a\.wav"):
        sondrel.render_batch(jobs, workers=1)
    assert sorted(os.listdir(tmp_path)) == ["sub"]


class Unaudio:
    """A processor giving what is not audio: the audio with its rate, as some libraries do."""

    def process(self, audio, **options):
        return audio, 44100


class Loud:
    """A processor that turns its input up fourfold."""

    def process(self, audio, **options):
        return audio * 4


def test_bad_outputs_are_reported_and_failed_jobs_leave_nothing(tmp_path):
    audio = np.full((2, 1000), 0.1, "f")
    audio[0, :7] = 0.3  # past full scale once four times louder
    jobs = [(Unaudio(), audio, {}, tmp_path / "unaudio.wav"), (Loud(), audio, {}, tmp_path / "loud.flac"),
            (Loud(), tmp_path / "missing.wav", {}, tmp_path / "never.wav"), (Loud(), audio, {}, tmp_path / "ok.wav")]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results = sondrel.render_batch(jobs, workers=2)
    assert isinstance(results[0], sondrel.JobError) and results[0].kind == "TypeError"
    assert "Unaudio.process returned tuple, not audio" in results[0].message
    assert results[1] == str(tmp_path / "loud.flac") and results[1].clipped == 7
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [
        f"render_batch: job 1: 7 values outside -1..1 were clipped in {tmp_path / 'loud.flac'}"]
    assert isinstance(results[2], sondrel.JobError) and results[2].kind == "FileNotFoundError"
    assert results[3].clipped == 0
    np.testing.assert_array_equal(sondrel.read(results[3])[0], audio * 4)  # float WAV keeps every value
    assert sorted(os.listdir(tmp_path)) == ["loud.flac", "ok.wav"]


class Long:
    """A long render, so that the write that follows takes a while."""

    def process(self, audio, **options):
        return np.random.default_rng(0).uniform(-0.5, 0.5, (8, 44100 * 120)).astype("f")


def test_an_output_is_whole_or_absent_when_its_worker_is_killed_mid_write(tmp_path):
    output = tmp_path / "long.flac"
    killed = []

    def kill_when_writing():
        # The worker is killed once its temporary file is there: mid-write, or just after.
        import multiprocessing
        while not killed:
            if any(name.endswith(".partial") for name in os.listdir(tmp_path)):
                for child in multiprocessing.active_children():
                    if child.name == "sondrel-render-batch":
                        os.kill(child.pid, 9)
                        killed.append(child.pid)
            threading.Event().wait(0.001)

    watcher = threading.Thread(target=kill_when_writing, daemon=True)
    watcher.start()
    results = sondrel.render_batch([(Long(), np.zeros((1, 10), "f"), {}, output)], workers=1)
    killed.append(None)
    watcher.join()
    names = os.listdir(tmp_path)
    assert not [n for n in names if n.endswith(".partial")]
    if isinstance(results[0], sondrel.JobError):
        assert results[0].kind == "WorkerDied"
        assert names == [] or sondrel.read(output)[0].shape == (8, 44100 * 120)
    else:
        assert names == ["long.flac"] and sondrel.read(output)[0].shape == (8, 44100 * 120)
