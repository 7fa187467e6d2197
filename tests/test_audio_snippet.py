"""AudioSnippet: owns one audio data object and forwards to it by name."""

import os
import textwrap
from pathlib import Path

import numpy as np
import pytest

import sondrel
from conftest import child_result, scaled
from sound_files import audiodata_with

@pytest.mark.parametrize("kwargs", [{}, {"data": None}, {"data": 0, "filename": ""}])
def test_without_data_or_file_holds_an_empty_container(kwargs):
    audio = sondrel.AudioSnippet(**kwargs)._audiodata()
    assert type(audio) is sondrel._audiodata and audio.getarray() is None


def test_data_is_shared_not_copied(tmp_path):
    d = audiodata_with([1, 2, 3], tmp_path)
    s = sondrel.AudioSnippet(data=d)
    assert s._audiodata() is d
    assert s.stretch(2) is None
    assert list(d.getarray()) == [1, 1, 2, 2, 3, 3]


def test_stretch_doubles_duration(tmp_path):
    s = sondrel.AudioSnippet(data=audiodata_with(np.zeros(44100), tmp_path))
    assert s.duration() == 1.0
    s.stretch(factor=2)
    assert s.duration() == 2.0


def test_printme_forwards_its_range(tmp_path, capsys):
    s = sondrel.AudioSnippet(data=audiodata_with([0.5, 0.25, 0.125, 1.0], tmp_path))
    assert s._printme(len=3) is None
    assert capsys.readouterr().out == "0 = 0.500000\n1 = 0.250000\n2 = 0.125000\n|\n"
    s._printme(1, 1)
    assert capsys.readouterr().out == "1 = 0.250000\n|\n"


def test_forwarding_is_by_name(tmp_path):
    calls = []

    class Watched(sondrel._audiodata):
        def duration(self):
            calls.append("duration")
            return 12.5

        def _printme(self, pos=-1, len=-1):
            calls.append(("_printme", pos, len))

        def stretch(self, factor):
            calls.append(("stretch", factor))

    s = sondrel.AudioSnippet(data=Watched())
    assert s.duration() == 12.5
    s._printme(pos=4)
    s.stretch(0.5)
    assert calls == ["duration", ("_printme", 4, -1), ("stretch", 0.5)]


def test_the_module_global_is_looked_up_when_used(monkeypatch):
    class Mine(sondrel._audiodata):
        pass

    monkeypatch.setattr(sondrel, "_audiodata", Mine)
    assert type(sondrel.AudioSnippet()._audiodata()) is Mine
    monkeypatch.delattr(sondrel, "_audiodata")
    with pytest.raises(NameError, match="_audiodata"):
        sondrel.AudioSnippet()


def test_data_whose_truth_test_fails():
    with pytest.raises(ValueError):
        sondrel.AudioSnippet(data=np.zeros(3, dtype="f"))


@pytest.mark.parametrize("method, args", [("duration", ()), ("_printme", ()), ("stretch", (2,))])
def test_audio_without_the_method(method, args):
    s = sondrel.AudioSnippet(data="not audio")
    with pytest.raises(AttributeError) as raised:
        getattr(s, method)(*args)
    assert f"sondrel.AudioSnippet.{method}" in [e.name for e in raised.traceback]


def test_stretch_failure_names_both_steps():
    s = sondrel.AudioSnippet()
    with pytest.raises(TypeError) as raised:
        s.stretch(2)  # the empty container has no array to measure
    names = [e.name for e in raised.traceback]
    assert names[-3:] == ["sondrel.AudioSnippet.stretch", "sondrel.AudioSnippet.real_stretch",
                          "sondrel._audiodata.stretch"]


def test_subclass(tmp_path):
    class Named(sondrel.AudioSnippet):
        def __init__(self, name, **kw):
            super().__init__(**kw)
            self.name = name

    s = Named("kick", data=audiodata_with([1.0], tmp_path))
    assert s.name == "kick" and s._audiodata().samples() == 1


@pytest.mark.parametrize("kind, what", [
    ("named pipe", "a named pipe (FIFO)"),
    ("folder", "a folder"),
    ("character device", "a character device"),
])
def test_a_path_that_is_not_a_sound_file_is_refused_before_it_is_opened(tmp_path, kind, what):
    path = {"named pipe": tmp_path / "pipe.wav", "folder": tmp_path, "character device": Path("/dev/zero")}[kind]
    if kind == "named pipe":
        os.mkfifo(path)
    # In a child with a time limit: opening a pipe that has no writer waits for one for ever.
    said = child_result(textwrap.dedent(f"""
        import json, sondrel
        try:
            sondrel.AudioSnippet(filename={str(path)!r})
        except Exception as e:
            print("RESULT", json.dumps([type(e).__name__, str(e)]))
    """), timeout=scaled(60))
    assert said == ["Exception", f"Error opening input file '{path}': it is {what}, not a regular file"]
