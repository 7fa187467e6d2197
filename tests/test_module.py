"""The module frame: namespace, classes, tables, timers and the failure conventions."""

import re
import threading
import time
import traceback

import numpy
import pytest

import sondrel

from conftest import ROOT, run_python
from tracebacks import entry_names, innermost_entry

CLASSES = ["_audiodata", "PaAudioDevice", "_audiobase", "Plugin", "VstPlugin", "AudioLoop", "_audiolist",
           "AudioSnippet", "Chain"]
# Each class's one base; object for those not named.
BASES = {"Plugin": "_audiobase", "VstPlugin": "Plugin", "AudioLoop": "_audiobase"}
FORMATS = {"float32": (1, 4), "int16": (2, 2), "int32": (4, 4), "int8": (32, 1), "uint8": (64, 1),
           "custom": (65536, 4)}


def test_namespace():
    import array, os, sys
    assert sondrel.sys is sys and sondrel.os is os and sondrel.array is array
    assert sondrel.time is time and sondrel.numpy is numpy
    assert sondrel.Timer is threading.Timer
    assert sondrel._isInitialised == 0 and sondrel._isOpen == 0
    for name in ("millitimeout", "millisleep", "PaGetInfo"):
        assert callable(getattr(sondrel, name))
    assert sondrel.__builtins__ is __import__("builtins")


def test_format_tables_hold_exactly_the_six_formats():
    assert sondrel._sampleFormatsMap1 == {name: code for name, (code, _) in FORMATS.items()}
    assert sondrel._sampleFormatsMap2 == {code: name for name, (code, _) in FORMATS.items()}
    sizes = {}
    for name, (code, size) in FORMATS.items():
        sizes[name] = sizes[code] = size
    assert sondrel._sampleFormatSizes == sizes
    assert all(type(k) in (str, int) for k in sondrel._sampleFormatSizes)


@pytest.mark.parametrize("name", CLASSES)
def test_class_names_bases_and_subclassing(name):
    cls = getattr(sondrel, name)
    assert cls.__name__ == name
    assert cls.__module__ == "sondrel"
    assert repr(cls) == f"<class 'sondrel.{name}'>"
    expected_base = getattr(sondrel, BASES[name]) if name in BASES else object
    assert cls.__bases__ == (expected_base,)

    class Sub(cls):
        pass

    obj = Sub.__new__(Sub)
    assert isinstance(obj, cls)


@pytest.mark.parametrize("name", CLASSES)
def test_instances_take_part_in_cycle_collection(name):
    import gc
    import weakref

    cls = getattr(sondrel, name)

    class Sub(cls):
        pass

    obj = Sub.__new__(Sub)
    obj.me = obj  # a cycle through the instance dict
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("name", ["_audiobase", "AudioLoop", "VstPlugin"])
def test_a_cycle_through_input_links_is_collected(name):
    import gc
    import weakref

    cls = getattr(sondrel, name)
    a, b = cls.__new__(cls), cls.__new__(cls)
    a.setinput(b)
    assert gc.is_tracked(a) and b in gc.get_referents(a)  # the link is visited

    class Sub(cls):  # a Python subclass can be weakly referenced
        pass

    a, b = Sub.__new__(Sub), Sub.__new__(Sub)
    a.setinput(b)
    b.setinput(a)  # the cycle runs only through the native links
    ref = weakref.ref(a)
    del a, b
    gc.collect()
    assert ref() is None


def test_millitimeout():
    assert sondrel.millitimeout() == 0
    with pytest.raises(TypeError) as excinfo:
        sondrel.millitimeout(1)
    assert innermost_entry(excinfo).name == "sondrel.millitimeout"


def test_millisleep_waits_about_the_time_asked():
    t0 = time.monotonic()
    assert sondrel.millisleep(250) is None
    assert sondrel.millisleep(ms=50) is None
    elapsed = time.monotonic() - t0
    assert 0.28 <= elapsed < 5.0  # loose: about 0.3 s, never a timing bar


@pytest.mark.parametrize("ms", [0, -1, -100000])
def test_millisleep_returns_promptly_for_zero_and_negative(ms):
    t0 = time.monotonic()
    assert sondrel.millisleep(ms) is None
    assert time.monotonic() - t0 < 2.0


@pytest.mark.parametrize("args, kwargs", [(("x",), {}), ((1.5,), {}), ((), {}), ((1, 2), {}),
                                          ((), {"msec": 1})])
def test_millisleep_argument_errors_name_the_function(args, kwargs):
    with pytest.raises(TypeError) as excinfo:
        sondrel.millisleep(*args, **kwargs)
    entry = innermost_entry(excinfo)
    assert entry.name == "sondrel.millisleep"
    # Named relative to the project (no build machine's folder): the source file there.
    assert entry.filename.endswith(".cpp") and (ROOT / entry.filename).is_file() and entry.lineno > 0


def test_a_traceback_through_a_python_part_shows_its_lines(tmp_path, monkeypatch):
    """Its frames name the part's path in the project and show the line that raised,
    wherever the script runs (the text comes with the module, not from the file)."""
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as raised:
        sondrel.read_midi(tmp_path / "none.mid", samplerate=-1)
    frame = traceback.extract_tb(raised.value.__traceback__)[-1]
    assert frame.filename == "sondrel/python/midi_file.py" and frame.name == "read_midi"
    source = (ROOT / frame.filename).read_text().splitlines()
    assert frame.line == source[frame.lineno - 1].strip() and frame.line.startswith("raise ValueError(")


def test_version_is_the_packages():
    declared = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M)
    assert declared and sondrel.__version__ == declared.group(1)


def test_millisleep_uses_the_module_timer_as_found_at_call_time(monkeypatch):
    made = []

    class RecordingTimer(threading.Timer):
        def __init__(self, interval, function):
            made.append((interval, function))
            super().__init__(interval, function)

    monkeypatch.setattr(sondrel, "Timer", RecordingTimer)
    sondrel.millisleep(20)
    assert made == [(pytest.approx(0.02), sondrel.millitimeout)]


def test_millisleep_propagates_timer_errors_and_missing_names(monkeypatch):
    def broken(interval, function):
        raise ValueError("no timers today")

    monkeypatch.setattr(sondrel, "Timer", broken)
    with pytest.raises(ValueError, match="no timers today") as excinfo:
        sondrel.millisleep(1)
    assert entry_names(excinfo)[-2:] == ["sondrel.millisleep", "broken"]
    monkeypatch.delattr(sondrel, "Timer")
    with pytest.raises(NameError, match="Timer"):
        sondrel.millisleep(1)


@pytest.mark.parametrize("cls, method", [("VstPlugin", "name"), ("_audiolist", "_getlinks"),
                                         ("AudioLoop", "restart")])
def test_no_argument_method_refuses_an_argument_with_its_own_entry(cls, method):
    obj = getattr(sondrel, cls).__new__(getattr(sondrel, cls))
    with pytest.raises(TypeError) as excinfo:
        getattr(obj, method)(1)
    assert innermost_entry(excinfo).name == f"sondrel.{cls}.{method}"


NUMPY_CHECK = """
import sys, types, traceback
fake = types.ModuleType("numpy")
{setup}
sys.modules["numpy"] = fake
try:
    import sondrel
except Exception as e:
    print(type(e).__name__, e)
    print(traceback.extract_tb(e.__traceback__)[-1].name)
"""


@pytest.mark.parametrize("setup, expected", [
    ("fake.ndarray = 42", "TypeError numpy.ndarray is not a type object"),
    ("class nd: pass\nfake.ndarray = nd\nfake.zeros = lambda n, t: nd()",
     "ValueError numpy.ndarray does not appear to be the correct type object"),
    ("import array\nfake.ndarray = array.array\nfake.zeros = lambda n, t: array.array('d', [0.0] * n)",
     "ValueError numpy.ndarray does not appear to be the correct type object"),
])
def test_import_refuses_a_numpy_without_float32_buffers(setup, expected):
    result = run_python(NUMPY_CHECK.format(setup=setup))
    assert result.stdout.splitlines() == [expected, "sondrel"], result.stderr
