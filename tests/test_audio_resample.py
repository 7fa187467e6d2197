"""Resampling and stretching by index picking: the picks, the channel merges and
splits, and arguments that must be refused without touching memory outside the arrays."""

import math
import threading
import time

import numpy as np
import pytest

import sondrel
from sound_files import audiodata_with, encode, picked, tones
from tracebacks import innermost_entry

RNG = np.random.default_rng(20261221)


def noise(n):
    return RNG.uniform(-1, 1, n).astype("f")


@pytest.fixture
def mono(tmp_path):
    return audiodata_with([0.0], tmp_path, channels=1)


@pytest.fixture
def stereo(tmp_path):
    return audiodata_with([0.0, 0.0], tmp_path, channels=2)


def test_22050_mono_doubles_every_value(mono):
    src = noise(1000)
    out = mono.resample(src, 22050, 1)
    assert out.dtype == np.float32 and len(out) == 2000
    np.testing.assert_array_equal(out, np.repeat(src, 2))


def test_48000_stereo_gives_8820_values(stereo):
    src = noise(9600)
    out = stereo.resample(inarr=src, inrate=48000, inchannels=2)
    assert len(out) == 8820
    frames_in, frames_out = src.reshape(-1, 2), out.reshape(-1, 2)
    for i, j in [(0, 0), (1, 1), (12, 13), (4409, int(4409 / 0.91875))]:
        np.testing.assert_array_equal(frames_out[i], frames_in[j])
    np.testing.assert_array_equal(out, picked(src, 2, 2, 44100 / 48000, 8820))


def test_resample_leaves_the_instance(mono):
    before = mono.getarray()
    mono.resample(noise(10), 22050, 1)
    assert mono.getarray() is before and mono.samples() == 1


@pytest.mark.parametrize("inrate", [8000, 22050, 44100, 48000, 96000])
def test_resample_of_empty_array(mono, inrate):
    out = mono.resample(np.zeros(0, dtype="f"), inrate, 1)
    assert out.dtype == np.float32 and len(out) == 0


@pytest.mark.parametrize("inarr, inchannels, nout, outchannels, ratio, want", [
    ([1, 3, 5, 7], 2, 2, 1, 1.0, [2, 6]),                # two channels averaged into one
    ([4, 8], 1, 4, 2, 1.0, [4, 4, 8, 8]),                # one channel copied into both
    ([1, 2, 3, 4], 1, 4, 1, 1.0, [1, 2, 3, 4]),          # mono to mono copies
    ([1, 2, 3, 4], 2, 4, 2, 1.0, [1, 2, 3, 4]),          # stereo to stereo copies
    # More than two channels: whole frames, however many values a frame holds.
    ([1, 2, 3, 4, 5, 6, 7, 8], 4, 8, 4, 1.0, [1, 2, 3, 4, 5, 6, 7, 8]),
    (list(range(1, 13)), 4, 8, 4, 0.5, [1, 2, 3, 4, 9, 10, 11, 12]),
    ([1, 2, 3, 4, 5, 6, 7, 8], 4, 7, 4, 1.0, [1, 2, 3, 4, -9, -9, -9]),   # no whole second frame
    ([1, 2, 3, 4, 5, 9], 3, 2, 1, 1.0, [2, 6]),                 # three channels averaged into one
    ([1, 2, 3, 4, 5, 6, 7, 8], 4, 4, 2, 1.0, [1, 2, 5, 6]),     # four into two: the first two kept
    ([1, 2, 3, 4], 2, 8, 4, 1.0, [1, 2, 1, 2, 3, 4, 3, 4]),     # two into four: repeated
    ([1, 2], 1, 6, 3, 1.0, [1, 1, 1, 2, 2, 2]),                 # one into three: copied
    ([1, 2, 3, 4], 2, 5, 2, 1.0, [1, 2, 3, 4, -9]),      # a fifth value is no whole frame
    ([1, 2, 3, 4], 1, 8, 1, 2.0, [1, 1, 2, 2, 3, 3, 4, 4]),
    ([1, 2, 3, 4, 5, 6, 7, 8], 1, 4, 1, 0.5, [1, 3, 5, 7]),
    # Picks that would lie past the input stop the filling; the rest stays.
    ([1, 2, 3, 4], 1, 6, 1, 0.5, [1, 3, -9, -9, -9, -9]),
    ([1, 2, 3, 4, 5], 2, 6, 2, 1.0, [1, 2, 3, 4, -9, -9]),
    ([1, 2], 1, 3, 1, 1e-300, [1, -9, -9]),
    ([1, 2], 1, 3, 1, math.inf, [1, 1, 1]),
    ([], 1, 3, 2, 1.0, [-9, -9, -9]),
])
def test_realresample_cases(mono, inarr, inchannels, nout, outchannels, ratio, want):
    out = np.full(nout, -9, dtype="f")
    assert mono.realresample(np.array(inarr, dtype="f"), inchannels, out, outchannels, ratio) is None
    np.testing.assert_array_equal(out, np.array(want, dtype="f"))


@pytest.mark.parametrize("ratio", [44100 / 48000, 44100 / 22050, 44100 / 96000, 44100 / 11025, 44100 / 8000,
                                   0.7311, 1.0 / 3.0, 3.0])
@pytest.mark.parametrize("inchannels, outchannels", [(1, 1), (1, 2), (2, 1), (2, 2)])
def test_realresample_picks_match_numpy(mono, ratio, inchannels, outchannels):
    src = noise(48000 * inchannels)
    nout = int(len(src) * ratio + 0.5)
    if inchannels != outchannels:
        nout = int(len(src) // inchannels * ratio) * outchannels
    out = np.zeros(nout, dtype="f")
    mono.realresample(src, inchannels, out, outchannels, ratio)
    np.testing.assert_array_equal(out, picked(src, inchannels, outchannels, ratio, nout))


@pytest.mark.parametrize("inrate", [0, -1, -48000])
def test_resample_refuses_rates_below_one(mono, inrate):
    with pytest.raises(Exception, match=r"^_audiodata\.resample: inrate must be greater than 0") as raised:
        mono.resample(noise(4), inrate, 1)
    assert type(raised.value) is Exception
    assert innermost_entry(raised).name == "sondrel._audiodata.resample"


def test_resample_refuses_a_result_beyond_an_int32_count(mono):
    with pytest.raises(Exception, match=r"^_audiodata\.resample: 100000 values from 1 Hz"):
        mono.resample(np.zeros(100000, dtype="f"), 1, 1)


@pytest.mark.parametrize("ratio", [0.0, -1.0, -math.inf, math.nan])
def test_realresample_refuses_ratio(mono, ratio):
    out = np.full(4, -9, dtype="f")
    with pytest.raises(Exception, match=r"^_audiodata\.realresample: ratio must be a number greater than 0"):
        mono.realresample(noise(4), 1, out, 1, ratio)
    assert (out == -9).all()


@pytest.mark.parametrize("call, error", [
    (lambda d: d.resample(None, 22050, 1), "Argument 'inarr' has incorrect type"),
    (lambda d: d.resample([0.5, 0.5], 22050, 1), "Argument 'inarr' has incorrect type"),
    (lambda d: d.resample(np.zeros(4), 22050, 1), "Float array required"),
    (lambda d: d.realresample(np.zeros(4, "f"), 1, None, 1, 1.0), "Argument 'outarr' has incorrect type"),
    (lambda d: d.realresample(np.zeros(4), 1, np.zeros(4, "f"), 1, 1.0), "Float array required"),
    (lambda d: d.realresample(np.zeros(4, "f"), 1, np.zeros(4, "i4"), 1, 1.0), "Float array required"),
    (lambda d: d.realresample(np.zeros(8, "f")[::2], 1, np.zeros(4, "f"), 1, 1.0), "float array required"),
    (lambda d: d.realresample(np.zeros(4, "f"), 1, np.zeros((2, 2), "f"), 1, 1.0), "Float array required"),
    (lambda d: d.realresample(np.zeros(4, "f"), 1, np.zeros(4, "f"), 1, "fast"), "must be real number"),
    (lambda d: d.resample(np.zeros(4, "f"), 22050.0, 1), "integer"),
])
def test_array_and_number_arguments_are_checked(mono, call, error):
    with pytest.raises(TypeError, match=error):
        call(mono)


def test_read_only_output_is_refused(mono):
    out = np.zeros(4, dtype="f")
    out.flags.writeable = False
    with pytest.raises(TypeError, match="Writable contiguous float array required"):
        mono.realresample(noise(4), 1, out, 1, 1.0)


# --- stretch ---------------------------------------------------------------------------

@pytest.mark.parametrize("values, factor, want", [
    ([1, 2, 3], 2, [1, 1, 2, 2, 3, 3]),
    ([1, 2, 3, 4], 0.5, [1, 3]),
    ([1, 2], 1.5, [1, 1, 2]),
    ([1, 2, 3], 0, []),
    ([1, 2, 3], 1, [1, 2, 3]),
    ([1, 2, 3], 1.9999, [1, 1, 2, 2, 3]),      # 5.9997 truncates to 5 values
    ([1, 2, 3, 4, 5], 0.3, [1]),               # 1.5 truncates to 1
])
def test_stretch_cases(tmp_path, values, factor, want):
    d = audiodata_with(values, tmp_path)
    assert d.stretch(factor) is None
    np.testing.assert_array_equal(d.getarray(), np.array(want, dtype="f"))
    assert d.getarray().dtype == np.float32


@pytest.mark.parametrize("nin, factor", [(44100, 2), (44100, 0.5), (12345, 1.37), (48000, 44100 / 48000),
                                         (7, 1000), (100003, 0.001)])
def test_stretch_picks_match_integer_rule(tmp_path, nin, factor):
    src = noise(nin)
    d = audiodata_with(src, tmp_path)
    d.stretch(factor)
    nout = int(factor * nin)
    want = src[(np.arange(nout, dtype=np.int64) * nin) // nout] if nout else np.zeros(0, "f")
    np.testing.assert_array_equal(d.getarray(), want)


def test_stretch_keeps_rate(tmp_path):
    d = audiodata_with(noise(44100), tmp_path)
    d.stretch(2)
    assert d.duration() == 2.0


@pytest.mark.parametrize("factor, error", [(-1, ValueError), (math.nan, ValueError), (math.inf, OverflowError),
                                           ("x", ValueError), (None, TypeError)])
def test_stretch_refusals_leave_data(tmp_path, factor, error):
    d = audiodata_with([1, 2, 3], tmp_path)
    before = d.getarray()
    with pytest.raises(error) as raised:
        d.stretch(factor)
    assert d.getarray() is before and list(before) == [1, 2, 3]
    assert innermost_entry(raised).name == "sondrel._audiodata.stretch"


def test_stretch_without_data():
    with pytest.raises(TypeError):
        sondrel._audiodata().stretch(2)


def test_stretch_of_data_replaced_by_a_subclass_is_refused(tmp_path):
    class Widening(sondrel._audiodata):
        def resample(self, inarr, inrate, inchannels):
            return np.zeros(len(inarr), dtype="f8")  # not float32: never read raw

    d = Widening(filename=str(encode(tones(100, 22050, 1), tmp_path / "w.wav", 22050, 1, "-b", "16")))
    with pytest.raises(TypeError, match="^Float array required$") as raised:
        d.stretch(2)
    assert [e.name for e in raised.traceback[-2:]] == ["sondrel._audiodata.stretch",
                                                       "sondrel._audiodata.real_stretch"]


@pytest.mark.parametrize("inchannels, outchannels, name, count", [
    (0, 1, "inchannels", 0), (3, 0, "outchannels", 0), (-2, 2, "inchannels", -2), (1, -1, "outchannels", -1),
])
def test_realresample_refuses_frames_without_values(mono, inchannels, outchannels, name, count):
    out = np.full(4, -9, dtype="f")
    with pytest.raises(Exception) as raised:
        mono.realresample(noise(8), inchannels, out, outchannels, 1.0)
    assert type(raised.value) is Exception
    assert str(raised.value) == f"_audiodata.realresample: {name} must be at least 1, not {count}"
    assert (out == -9).all()


@pytest.mark.parametrize("ratio", [44100 / 48000, 44100 / 22050, 0.7311])
@pytest.mark.parametrize("inchannels, outchannels", [(3, 3), (4, 4), (6, 6), (4, 1), (4, 2), (2, 6), (1, 5)])
def test_realresample_of_more_channels_matches_numpy(mono, ratio, inchannels, outchannels):
    src = noise(4800 * inchannels)
    nout = int(4800 * ratio) * outchannels
    out = np.zeros(nout, dtype="f")
    mono.realresample(src, inchannels, out, outchannels, ratio)
    np.testing.assert_array_equal(out, picked(src, inchannels, outchannels, ratio, nout))


# --- long kernels let other threads run -------------------------------------------------------

def times_another_thread_ran_during(call):
    """How often a thread that wakes every half millisecond ran while call() ran.
    While a call holds the interpreter lock throughout, that is once at most: at
    its very end, when the waiting thread is let in before the flag is cleared."""
    state = {"inside": False, "stop": False, "seen": 0}

    def watch():
        while not state["stop"]:
            if state["inside"]:
                state["seen"] += 1
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    time.sleep(0.01)
    state["inside"] = True
    call()
    state["inside"] = False
    state["stop"] = True
    watcher.join()
    return state["seen"]


def ran_beside(made_calls, attempts=10):
    """Whether another thread ran more than the once a call holding the lock
    allows, during one of a few calls made by made_calls(): a busy machine may
    give the watcher no turn during any one of them."""
    return any(times_another_thread_ran_during(made_calls()) >= 2 for _ in range(attempts))


def test_long_kernels_run_without_the_interpreter_lock(tmp_path):
    held = []

    def stretch():  # a fresh container each time, made before the call is watched
        held[:] = [audiodata_with(noise(2_000_000), tmp_path)]
        return lambda: held[-1].stretch(8)

    assert ran_beside(stretch)
    d = held[-1]
    src = noise(8_000_000)
    out = np.zeros(16_000_000, dtype="f")
    assert ran_beside(lambda: lambda: d.realresample(src, 2, out, 2, 2.0))
    assert d.samples() == 16_000_000
    np.testing.assert_array_equal(out[:8], np.repeat(src[:4].reshape(-1, 2), 2, axis=0).reshape(-1))
