"""The _audiodata container: construction, inspection and its printed lines."""

import io
import sys

import numpy as np
import pytest

import sondrel
from sound_files import audiodata_with, silence
from tracebacks import innermost_entry

VALUES = [0.0, 0.25, -0.125, 1.0]


@pytest.fixture
def four(tmp_path):
    return audiodata_with(VALUES, tmp_path)


def test_empty_container():
    d = sondrel._audiodata()
    assert d.getarray() is None
    with pytest.raises(TypeError):
        d.samples()
    with pytest.raises(TypeError):
        d.duration()
    with pytest.raises(TypeError, match=r"^Argument 'a' has incorrect type \(expected numpy.ndarray, got NoneType\)$"):
        d._printme()


@pytest.mark.parametrize("filename", [None, "", 0, b""])
def test_false_filename_reads_nothing(filename):
    assert sondrel._audiodata(filename=filename).getarray() is None


def test_getarray_is_the_data_itself(four):
    a = four.getarray()
    assert a is four.getarray()
    a[1] = 7.5
    assert four.getarray()[1] == 7.5 and four.samples() == 4


@pytest.mark.parametrize("values, channels, seconds", [
    (88200, 1, 2.0),
    (88200, 2, 2.0),  # values, not frames: the channel count is not divided out
    (441, 1, 0.01),
])
def test_duration_counts_values(tmp_path, values, channels, seconds):
    frames = values // channels
    d = sondrel._audiodata(filename=str(silence(tmp_path / "s.wav", frames, channels=channels)))
    assert d.samples() == values
    assert d.duration() == pytest.approx(seconds, rel=1e-12)


@pytest.mark.parametrize("kwargs, lines", [
    ({}, ["0 = 0.000000", "1 = 0.250000", "2 = -0.125000", "3 = 1.000000"]),
    ({"pos": 1, "len": 2}, ["1 = 0.250000", "2 = -0.125000"]),
    ({"pos": 0, "len": 0}, []),
    ({"len": 3}, ["0 = 0.000000", "1 = 0.250000", "2 = -0.125000"]),
    # Ranges reaching past the array are clipped to it.
    ({"pos": 2}, ["2 = -0.125000", "3 = 1.000000"]),
    ({"pos": 3, "len": 10}, ["3 = 1.000000"]),
    ({"pos": 9, "len": 2}, []),
    ({"pos": -5, "len": 1}, ["0 = 0.000000"]),
])
def test_printme_lines(four, capsys, kwargs, lines):
    assert four._printme(**kwargs) is None
    assert capsys.readouterr().out == "".join(line + "\n" for line in lines + ["|"])


def test_realprint_format_and_width(four, capsys):
    a = np.array([123.5, -3.0e-7, np.nan, -np.inf], dtype="f")
    four.realprint(a, 0, 4)
    assert capsys.readouterr().out.splitlines() == [
        "0 = %8f" % np.float64(np.float32(123.5)), "1 = %8f" % np.float64(np.float32(-3.0e-7)),
        "2 =      nan", "3 =     -inf", "|"]


def test_printing_goes_through_sys_stdout_as_found(four, monkeypatch):
    buf = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buf)
    four._printme(pos=3)
    assert buf.getvalue() == "3 = 1.000000\n|\n"
    monkeypatch.delattr(sys, "stdout")
    with pytest.raises(RuntimeError, match="^lost sys.stdout$"):
        four._printme()


@pytest.mark.parametrize("a, error", [
    (np.zeros(3, dtype="f8"), r"^Float array required$"),
    (np.zeros(3, dtype="i4"), r"^Float array required$"),
    (np.zeros((2, 2), dtype="f"), r"^Float array required$"),
    (np.zeros(8, dtype="f")[::2], r"^Contiguous float array required$"),
    (np.zeros(8, dtype="f8")[::2], r"^Float array required$"),
    ([0.0, 1.0], r"^Argument 'a' has incorrect type \(expected numpy.ndarray, got list\)$"),
    (None, r"^Argument 'a' has incorrect type \(expected numpy.ndarray, got NoneType\)$"),
])
def test_realprint_refuses_other_arrays(four, capsys, a, error):
    with pytest.raises(TypeError, match=error) as raised:
        four.realprint(a, 0, 1)
    assert capsys.readouterr().out == ""
    assert innermost_entry(raised).name == "sondrel._audiodata.realprint"


def test_realprint_takes_an_ndarray_subclass(four, capsys):
    class Tagged(np.ndarray):
        pass

    four.realprint(np.array([0.5], dtype="f").view(Tagged), pos=0, len=1)
    assert capsys.readouterr().out == "0 = 0.500000\n|\n"


@pytest.mark.parametrize("method", ["samples", "getarray", "duration"])
def test_no_argument_methods_refuse_one(four, method):
    with pytest.raises(TypeError) as raised:
        getattr(four, method)(1)
    assert innermost_entry(raised).name == f"sondrel._audiodata.{method}"


def test_subclass_keeps_working(tmp_path):
    class Mine(sondrel._audiodata):
        pass

    m = Mine(filename=str(silence(tmp_path / "m.wav", 4)))
    assert isinstance(m, sondrel._audiodata) and m.samples() == 4
