"""A VstPlugin in the pull chain: fed by Python-level sources through
setinput/_collectdata, pulled with _grabdata, and overridable from Python."""

import numpy
import pytest

import sondrel
from tracebacks import entry_names


class Script:
    """A Python-level source that answers each request with the next planned
    piece (however long it is) and records what it was asked."""

    def __init__(self, *pieces):
        self.pieces = [numpy.asarray(p, dtype="f") for p in pieces]
        self.asked = []

    def _grabdata(self, leng):
        self.asked.append(leng)
        return self.pieces.pop(0) if self.pieces else numpy.zeros(0, "f")


@pytest.fixture
def recorder(fixtures_dir, recording):
    return sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))


def ramp(start, n):
    return numpy.arange(start, start + n, dtype="f")


@pytest.mark.parametrize("pieces, asked, frames", [
    # the input keeps up in one answer
    ([ramp(0, 10)], [10], 10),
    # short answers: asked again for the rest until it has all
    ([ramp(0, 3), ramp(3, 3), ramp(6, 3), ramp(9, 1)], [10, 7, 4, 1], 10),
    # the input ends after 3 values: 3 processed values, then zeros
    ([ramp(0, 3)], [10, 7], 3),
    # an input that has ended: all zeros, the plug-in gets 0 frames
    ([], [10], 0),
])
def test_plugin_pulls_its_python_source(recorder, recording, pieces, asked, frames):
    source = Script(*pieces)
    recorder.setinput(source)
    recording.skip_past()
    out = recorder._grabdata(10)
    assert source.asked == asked
    assert out.shape == (10,) and out.dtype == numpy.float32
    numpy.testing.assert_array_equal(out[:frames], ramp(0, frames) / 2)
    assert not out[frames:].any()
    assert [c["frames"] for c in recording.entries("replacing")] == [frames]


def test_bypass_returns_the_input_values(recorder):
    recorder.setinput(Script(ramp(1, 4), ramp(5, 2)))
    recorder.set_enable(0)
    numpy.testing.assert_array_equal(recorder._grabdata(8), numpy.r_[ramp(1, 6), 0, 0])


def test_overlong_answer_is_reported_and_the_outputs_bound_the_plugin(recorder, recording, capsys):
    recorder.setinput(Script(ramp(0, 12)))
    recording.skip_past()
    out = recorder._grabdata(10)
    assert capsys.readouterr().out == "('UNEXPECTED sofar=', 12, ' leng=', 10)\n"
    numpy.testing.assert_array_equal(out, ramp(0, 10) / 2)
    assert [c["frames"] for c in recording.entries("replacing")] == [10]


def test_setinput_none_disconnects(recorder):
    source = Script(ramp(2, 4))
    recorder.setinput(source)
    recorder.set_enable(0)
    assert list(recorder._grabdata(4)) == [2, 3, 4, 5]
    recorder.setinput(None)
    assert not recorder._grabdata(4).any()
    assert source.asked == [4]


def test_errors_of_the_input_propagate_and_the_plugin_is_not_called(recorder, recording):
    class Broken:
        def _grabdata(self, leng):
            raise KeyError("from the source")

    recorder.setinput(Broken())
    recording.skip_past()
    with pytest.raises(KeyError) as e:
        recorder._grabdata(8)
    names = entry_names(e)
    assert "sondrel.VstPlugin._grabdata" in names and names[-1] == "_grabdata"
    assert recording.entries("replacing") == []


def test_plugins_chain_into_each_other(fixtures_dir):
    first = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    second = sondrel.VstPlugin(dll=str(fixtures_dir / "mono.so"))
    first.setinput(Script(ramp(0, 8)))
    second.setinput(first)
    numpy.testing.assert_array_equal(second._grabdata(8), ramp(0, 8) / 4)


def test_a_subclass_overrides_collect_and_process(fixtures_dir):
    calls = []

    class Tapped(sondrel.VstPlugin):
        def _collectdata(self, leng):
            calls.append(("collect", leng))
            return numpy.full(leng, 2.0, "f")

        def _process(self, inarr, outarr, outarr2):
            calls.append(("process", len(inarr), len(outarr), len(outarr2)))
            return super()._process(inarr, outarr, outarr2)

    plugin = Tapped(dll=str(fixtures_dir / "recorder.so"))
    assert list(plugin._grabdata(3)) == [1.0, 1.0, 1.0]
    assert calls == [("collect", 3), ("process", 3, 3, 3)]


def test_a_chain_is_collected_with_its_plugin(fixtures_dir):
    import gc
    import weakref

    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    source = Script()
    source.plugin = plugin         # a cycle: plugin -> source -> plugin
    plugin.setinput(source)
    ref = weakref.ref(source)
    del plugin, source
    gc.collect()
    assert ref() is None


def test_a_plugin_fed_by_itself_fails_plainly(fixtures_dir):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "mono.so"))
    plugin.setinput(plugin)
    with pytest.raises(RecursionError):
        plugin._grabdata(8)
    plugin.setinput(None)
    assert not plugin._grabdata(8).any()


def test_a_source_that_unloads_the_plugin_mid_pull(fixtures_dir):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))

    class Meddler:
        def _grabdata(self, leng):
            plugin.__init__(dll=str(fixtures_dir / "missing.so"))
            return numpy.ones(leng, "f")

    plugin.setinput(Meddler())
    with pytest.raises(Exception, match=r"^VstPlugin._process: no plug-in loaded \(Plugin DLL could not be loaded: "
                                        r".*missing\.so: cannot open shared object file.*\)$"):
        plugin._grabdata(8)


# ---- the pull through the module's own types, and subclasses that replace a step

def snippet_of(values, tmp_path):
    from sound_files import audiodata_with
    return sondrel.AudioSnippet(data=audiodata_with(values, tmp_path))


def loop_of(values, tmp_path):
    return sondrel.AudioLoop(audiosnippet=snippet_of(values, tmp_path), loops=-1)


def tapping(base, method, calls):
    """A subclass of base whose method records (method, lengths of the arrays or
    the value given) and then does what base's does."""
    def tap(self, *args):
        calls.append((method, [len(a) if isinstance(a, numpy.ndarray) else a for a in args]))
        return getattr(base, method)(self, *args)
    return type("Tapped", (base,), {method: tap})


@pytest.mark.parametrize("method, called", [
    ("_grabdata", [8, 8]),
    ("_collectdata", [8, 8]),
    ("_process", [[8, 8, 8], [8, 8, 8]]),
])
def test_a_plugin_subclass_inside_a_chain_is_called_through_its_methods(fixtures_dir, tmp_path, method, called):
    calls = []
    first = tapping(sondrel.VstPlugin, method, calls)(dll=str(fixtures_dir / "recorder.so"))
    first.setinput(loop_of(ramp(0, 12), tmp_path))
    head = sondrel.VstPlugin(dll=str(fixtures_dir / "mono.so"))
    head.setinput(first)
    assert head._grabdata(8).tolist() == (ramp(0, 8) / 4).tolist()
    assert head._grabdata(8).tolist() == (numpy.r_[ramp(8, 4), ramp(0, 4)] / 4).tolist()
    assert calls == [(method, c if isinstance(c, list) else [c]) for c in called]


@pytest.mark.parametrize("kind", ["AudioLoop", "_audiolist"])
def test_a_source_subclass_is_asked_through_its_method(fixtures_dir, tmp_path, kind):
    calls = []
    if kind == "AudioLoop":
        source = tapping(sondrel.AudioLoop, "_grabdata", calls)(audiosnippet=snippet_of(ramp(0, 12), tmp_path))
    else:
        source = tapping(sondrel._audiolist, "_grabdata", calls)()
        source.append(sondrel.AudioLoop(audiosnippet=snippet_of(ramp(0, 12), tmp_path)))
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    plugin.setinput(source)
    plugin.set_enable(0)
    assert plugin._grabdata(8).tolist() == ramp(0, 8).tolist()
    assert calls == [("_grabdata", [8])]


def test_a_chain_of_the_module_types_pulls_as_python_calls_would(fixtures_dir, tmp_path, recording):
    # loop -> list -> recorder -> mono: every step native, the values as before.
    lst = sondrel._audiolist()
    lst.append(loop_of(ramp(0, 6), tmp_path))
    first = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    first.setinput(lst)
    head = sondrel.VstPlugin(dll=str(fixtures_dir / "mono.so"))
    head.setinput(first)
    recording.skip_past()
    out = head._grabdata(8)
    assert out.tolist() == (numpy.r_[ramp(0, 6), ramp(0, 2)] / 4).tolist()
    assert out.flags.writeable and out.flags.c_contiguous and out.dtype == numpy.float32
    assert [(c["frames"]) for c in recording.entries("replacing")] == [8]
    assert [(c["frames"]) for c in recording.entries("process")] == [8]


class Once:
    """A source that answers its block once, then empty blocks."""

    def __init__(self, block):
        self.block = block

    def _grabdata(self, leng):
        block, self.block = self.block, numpy.zeros(0, "f")
        return block


def read_only(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("block, as_it_is", [
    (numpy.arange(8, dtype="f"), True),                  # what concatenation would only copy
    (numpy.arange(8, dtype="d"), False),                 # concatenated to float64, as ever
    (numpy.arange(16, dtype="f")[::2], False),           # strided: a contiguous copy
    (read_only(numpy.arange(8, dtype="f")), False),      # read-only: a writable copy
    (numpy.arange(8, dtype=">f4"), False),               # other byte order: native float32
    ([1.0, 2.0], False),                                 # a list: an array
])
def test_a_single_block_answering_a_request(block, as_it_is):
    gatherer = sondrel._audiobase()
    gatherer.setinput(Once(block))
    got = gatherer._collectdata(len(block))
    expected = numpy.concatenate((numpy.zeros(0, "f"), block))
    assert (got is block) == as_it_is
    assert got.dtype == expected.dtype and got.tolist() == expected.tolist()
    assert got.flags.c_contiguous and got.flags.writeable


def test_the_numpy_global_rebound_is_used_and_then_let_go(fixtures_dir, monkeypatch):
    made = []

    class Counting:
        """numpy, recording the arrays made with zeros and empty and how they were asked for."""

        def __getattr__(self, name):
            return getattr(numpy, name)

        def zeros(self, *args, **kwargs):
            made.append(("zeros", args, kwargs))
            return numpy.zeros(*args, **kwargs)

        def empty(self, *args, **kwargs):
            made.append(("empty", args, kwargs))
            return numpy.empty(*args, **kwargs)

    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    plugin._grabdata(4)                      # the real numpy, now kept
    monkeypatch.setattr(sondrel, "numpy", Counting())
    assert not plugin._grabdata(4).any()
    # the silent input of an unlinked plug-in, then its output, which it writes whole
    assert made == [("zeros", (4, "f"), {}), ("empty", (4, numpy.dtype("f")), {})]
    monkeypatch.undo()
    plugin._grabdata(4)
    assert len(made) == 2
