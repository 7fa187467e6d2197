"""Pickled plug-ins and render_batch: a VstPlugin pickles as what rebuilds it and
the copy sounds as the original does; a batch of jobs through worker processes
(or a Dask cluster) gives what a serial run gives, a crash or a hang costs only
its own job, and no process is left running."""

import os
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import uuid
from pathlib import Path

import numpy as np
import pytest
import soundfile

import sondrel
from conftest import child_env, child_result, scaled
from sound_files import encode, tones

AMSYNTH = "/usr/lib/vst/amsynth_vst.so"  # a synth keeping its bank in a chunk, many programs
DRAGONFLY_HALL = "/usr/lib/lxvst/DragonflyHallReverb-vst.so"  # an effect keeping a chunk
ZAM_COMP = "/usr/lib/vst/ZamCompX2-vst.so"  # parameters only
FRAMES = 3000


def noise(seed, channels=2, frames=FRAMES):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, (channels, frames)).astype("f")


def note():
    return [(0, bytes([0x90, 60, 100])), (1500, bytes([0x80, 60, 0]))]


@pytest.fixture
def marked(monkeypatch):
    """A mark in the environment every process started from here inherits; returns
    a function listing the processes carrying it, this one left out."""
    mark = f"SONDREL_BATCH_TEST={uuid.uuid4().hex}".encode()
    key, value = mark.decode().split("=")
    monkeypatch.setenv(key, value)

    def running():
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != os.getpid():
                try:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if mark in f.read().split(b"\0"):
                            with open(f"/proc/{entry}/stat") as s:
                                if s.read().rsplit(")", 1)[1].split()[0] != "Z":
                                    found.append(int(entry))
                except OSError:
                    continue
        return found

    return running


def settled(running):
    """The marked processes still there once those ending have had time to go."""
    deadline = time.monotonic() + scaled(10)
    while running() and time.monotonic() < deadline:
        time.sleep(0.1)
    return running()


# ---- pickling

def dravelin_with_program(path, **kw):
    p = sondrel.load_plugin(path, **kw)
    p.set_program(3)
    p.set_param(0, 0.3)
    p.set_param(5, 0.9)
    return p


def amsynth(**kw):
    p = sondrel.load_plugin(AMSYNTH, **kw)
    p.set_program(13)  # a patch without noise that its text chunk keeps exactly
    return p


def dragonfly(**kw):
    p = sondrel.load_plugin(DRAGONFLY_HALL, **kw)
    p.set_param(1, 0.25)
    return p


def zam(**kw):
    p = sondrel.load_plugin(ZAM_COMP, **kw)
    p.set_param(2, 0.7)
    return p


# name -> (make(dravelin_path, **keywords), input, process keywords)
PLUGINS = {
    "params_programs": (lambda d, **kw: dravelin_with_program(str(d), **kw), noise(1), {}),
    "params_only": (lambda d, **kw: zam(**kw), noise(2), {}),
    "chunk_effect": (lambda d, **kw: dragonfly(**kw), noise(3), {"tail": 0.2}),
    "chunk_synth_programs": (lambda d, **kw: amsynth(**kw), np.zeros((0, FRAMES), "f"), {"midi": note()}),
}


@pytest.mark.parametrize("isolated", [False, True], ids=["in_process", "isolated"])
@pytest.mark.parametrize("name", PLUGINS)
def test_a_pickled_plugin_sounds_as_the_original(dravelin_path, name, isolated):
    make, audio, options = PLUGINS[name]
    keywords = {"isolated": True, "timeout": scaled(10), "process_timeout": scaled(10)} if isolated else {}
    original = make(dravelin_path, **keywords)
    copy = pickle.loads(pickle.dumps(original))
    assert type(copy) is sondrel.VstPlugin and copy.name() == original.name()
    assert copy.get_state() == original.get_state()
    _, (_, _, rebuilt_with, program, *_) = copy.__reduce__()
    assert rebuilt_with == {"isolated": False} if not isolated else {"isolated": True, **{
        k: float(v) for k, v in keywords.items() if k != "isolated"}}
    assert program == original.__reduce__()[1][3]
    np.testing.assert_array_equal(copy.process(audio, **options), original.process(audio, **options))


def test_own_rate_block_size_and_limits_travel_and_the_copy_sounds_the_same(dravelin_path):
    original = dravelin_with_program(str(dravelin_path), isolated=True, timeout=scaled(10),
                                     process_timeout=scaled(10), samplerate=48000, block_size=96)
    copy = pickle.loads(pickle.dumps(original))
    assert copy.__reduce__()[1][2] == {"isolated": True, "timeout": float(scaled(10)),
                                       "process_timeout": float(scaled(10)), "samplerate": 48000.0,
                                       "block_size": 96}
    np.testing.assert_array_equal(copy.process(noise(4)), original.process(noise(4)))
    # A chunk plug-in's program survives beside its bank.
    chunky = sondrel.load_plugin(str(dravelin_path.parent.parent / "fixtures" / "chunky.so"))
    chunky.set_program(2)
    chunky.set_param(1, 0.75)
    again = pickle.loads(pickle.dumps(chunky))
    assert again.__reduce__()[1][3] == 2 and again.get_param(1) == 0.75 and again.get_state() == chunky.get_state()


def test_a_subclass_comes_back_as_itself_with_its_attributes(dravelin_path):
    copy = pickle.loads(pickle.dumps(Tagged(dll=str(dravelin_path))))
    assert type(copy) is Tagged and copy.tag == "mine"
    np.testing.assert_array_equal(copy.process(noise(5)), sondrel.VstPlugin(dll=str(dravelin_path)).process(noise(5)))


class Tagged(sondrel.VstPlugin):
    def __init__(self, dll):
        super().__init__(dll=dll)
        self.tag = "mine"


@pytest.mark.parametrize("isolated", [False, True], ids=["in_process", "isolated"])
def test_a_plugin_whose_file_is_missing_where_it_is_unpickled_raises_with_the_path(dravelin_path, tmp_path, isolated):
    moved = tmp_path / "Moved.so"
    shutil.copy(dravelin_path, moved)
    (tmp_path / "plugin.pickle").write_bytes(pickle.dumps(sondrel.load_plugin(str(moved), isolated=isolated)))
    moved.unlink()
    # Unpickled in another process, as on another machine: this one still has the library mapped.
    got = child_result(textwrap.dedent(f"""
        import json, pickle, sondrel
        try:
            pickle.loads(open({str(tmp_path / "plugin.pickle")!r}, "rb").read())
        except sondrel.PluginLoadError as e:
            print("RESULT " + json.dumps(str(e)))
    """))
    assert str(moved) in got and "No such file or directory" in got, got


def test_a_plugin_not_loaded_cannot_be_pickled(tmp_path, fixtures_dir):
    never = sondrel.VstPlugin(dll=str(tmp_path / "none.so"))
    crashed = sondrel.load_plugin(str(fixtures_dir / "faulty_process_segv.so"), isolated=True)
    with pytest.raises(Exception, match="plug-in process ended"):
        crashed.process(noise(6))
    for plugin in (never, crashed):
        with pytest.raises(TypeError, match=r"cannot pickle a VstPlugin with no plug-in loaded \("):
            pickle.dumps(plugin)


def test_reset_leaves_a_plugin_sounding_as_freshly_loaded(dravelin_path):
    # Its oscillators start where a freshly loaded one's do, whatever it played
    # before and whatever the silence reset listens to did to them.
    for program in range(sondrel.load_plugin(str(dravelin_path)).num_programs()):
        fresh, used = (sondrel.load_plugin(str(dravelin_path)) for _ in range(2))
        for p in (fresh, used):
            p.set_program(program)
        used.process(noise(program))
        assert used.reset() == "restarted"
        np.testing.assert_array_equal(used.process(noise(7)), fresh.process(noise(7)), err_msg=f"program {program}")
