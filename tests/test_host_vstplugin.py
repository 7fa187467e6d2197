"""VstPlugin against fixture plug-ins: its questions, parameters, texts, notes,
argument conventions, and processing (accumulating, replacing-only, bypass,
more and fewer channels than two, larger blocks than the plug-in was told)."""

import math
import os
import pathlib
import textwrap

import numpy
import pytest

import sondrel
from conftest import run_python
from host_recording import Recording
from tracebacks import entry_names, innermost_entry

LETTERS300 = "".join(chr(97 + i % 26) for i in range(300))


@pytest.fixture
def load(fixtures_dir):
    def load(name):
        return sondrel.VstPlugin(dll=str(fixtures_dir / f"{name}.so"))
    return load


def arrays(n, fill1=0.0, fill2=0.0):
    return numpy.full(n, fill1, dtype="f"), numpy.full(n, fill2, dtype="f")


# ---- construction and the path


@pytest.mark.parametrize("kwargs", [{}, {"dll": None}, {"dll": 5}])
def test_constructor_needs_a_path(kwargs):
    with pytest.raises(TypeError) as e:
        sondrel.VstPlugin(**kwargs)
    assert innermost_entry(e).name == "sondrel.VstPlugin.__init__"


@pytest.mark.parametrize("form", [str, os.fsencode, pathlib.Path])
def test_name_is_the_path_as_given(fixtures_dir, form):
    path = form(str(fixtures_dir / "recorder.so"))
    plugin = sondrel.VstPlugin(dll=path)
    assert plugin.num_params() == 4
    assert plugin.name() is path


def test_constructing_again_replaces_the_plugin(load, fixtures_dir):
    plugin = load("recorder")
    plugin.__init__(dll=str(fixtures_dir / "wide.so"))
    assert (plugin.num_inputs(), plugin.num_outputs()) == (4, 6)
    plugin.__init__(dll=str(fixtures_dir / "missing.so"))
    assert plugin.name() == str(fixtures_dir / "missing.so")
    with pytest.raises(Exception, match="no plug-in loaded"):
        plugin.num_inputs()


# ---- closing

OFF_AND_CLOSE = [(12, 0, 0, 0), (1, 0, 0, 0)]  # effMainsChanged 0, effClose


def test_a_replaced_or_destroyed_plugin_is_switched_off_and_closed(load, recording, fixtures_dir):
    plugin = load("recorder")
    plugin._grabdata(600)            # told a larger block: switched off and on again
    recording.skip_past()
    plugin.__init__(dll=str(fixtures_dir / "missing.so"))   # nothing loaded in its place
    assert recording.dispatches() == OFF_AND_CLOSE
    plugin = load("recorder")
    recording.skip_past()
    del plugin
    assert recording.dispatches() == OFF_AND_CLOSE


def test_a_plugin_kept_until_exit_works_until_then_and_is_closed_once(fixtures_dir, tmp_path):
    # An exit handler of the script runs before the module's, which closes what
    # is still open; the plug-in's object itself goes later, without closing again.
    log = tmp_path / "log"
    result = run_python(textwrap.dedent(f"""
        import atexit, sondrel
        plugin = sondrel.VstPlugin(dll={str(fixtures_dir / 'recorder.so')!r})
        atexit.register(lambda: print(plugin._grabdata(4).tolist()))
    """), env={"SONDREL_RECORDER_LOG": str(log)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "[0.0, 0.0, 0.0, 0.0]"
    calls = [line.split()[:2] for line in Recording(log).lines() if line.startswith(("dispatch", "replacing"))]
    assert calls[-3:] == [["replacing", "frames=4"], ["dispatch", "op=12"], ["dispatch", "op=1"]]
    assert calls.count(["dispatch", "op=1"]) == 1


# ---- without a plug-in

CALLS = [
    ("is_vst2", ()), ("is_synth", ()), ("can_receive_midi", ()), ("can_send_midi", ()), ("num_categories", ()),
    ("can_midi_program_names", ()), ("send_midi", (1, 60, 0, 100)), ("set_program", (0,)),
    ("set_param", (0, 0.5)), ("get_param", (0,)), ("program_name", (0, 0)), ("param_name", (0,)),
    ("param_properties_isswitch", (0,)), ("param_label", (0,)), ("param_display", (0,)), ("product_string", ()),
    ("num_programs", ()), ("num_params", ()), ("num_inputs", ()), ("num_outputs", ()), ("_grabdata", (8,)),
    ("_process", tuple(numpy.zeros(4, "f") for _ in range(3))),
]


@pytest.mark.parametrize("never_constructed", [False, True])
@pytest.mark.parametrize("method, args", CALLS)
def test_methods_without_a_plugin_raise(fixtures_dir, capfd, never_constructed, method, args):
    if never_constructed:
        plugin = sondrel.VstPlugin.__new__(sondrel.VstPlugin)
    else:
        plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "noentry.so"))
    with pytest.raises(Exception) as e:
        getattr(plugin, method)(*args)
    assert type(e.value) is Exception
    why = "" if never_constructed else " (Plugin main function could not be located)"
    assert str(e.value) == f"VstPlugin.{method}: no plug-in loaded{why}"
    assert innermost_entry(e).name == f"sondrel.VstPlugin.{method}"


def test_enable_and_name_work_without_a_plugin(fixtures_dir):
    fresh = sondrel.VstPlugin.__new__(sondrel.VstPlugin)
    assert fresh.get_enable() == 0
    assert fresh.name() is None
    failed = sondrel.VstPlugin(dll="/nonexistent/plugin.so")
    assert failed.get_enable() == 1
    failed.set_enable(0)
    assert failed.get_enable() == 0


def test_grabdata_without_a_plugin_does_not_pull_its_input():
    class Source:
        asked = 0

        def _grabdata(self, leng):
            Source.asked += 1
            return numpy.zeros(leng, "f")

    plugin = sondrel.VstPlugin.__new__(sondrel.VstPlugin)
    plugin.setinput(Source())
    with pytest.raises(Exception, match="no plug-in loaded"):
        plugin._grabdata(8)
    assert Source.asked == 0


# ---- questions


@pytest.mark.parametrize("name, method, args, expected", [
    ("recorder", "is_vst2", (), 1),             # answers 2400
    ("synth20", "is_vst2", (), 1),              # answers 2
    ("recorder", "is_synth", (), 0),
    ("synth20", "is_synth", (), 1),
    ("recorder", "can_receive_midi", (), 1),
    ("recorder", "can_send_midi", (), 0),       # answers -1
    ("recorder", "can_midi_program_names", (), 1),
    ("wide", "can_receive_midi", (), 0),
    ("recorder", "num_categories", (), 3),
    ("recorder", "product_string", (), "Recorder fixture"),
    ("wide", "product_string", (), "NA"),
    ("recorder", "program_name", (1, -1), "program1/-1"),
    ("wide", "program_name", (0, -1), ""),
    ("recorder", "param_name", (2,), "param2"),
    ("recorder", "param_label", (3,), "unit3"),
    ("recorder", "param_display", (0,), "0.000"),
    ("wide", "param_name", (0,), ""),
    ("recorder", "param_properties_isswitch", (0,), 1),    # fills maxInteger with 1
    ("recorder", "param_properties_isswitch", (1,), -2),   # answers without filling it
    ("recorder", "param_properties_isswitch", (2,), -1),   # no properties
    ("wide", "param_properties_isswitch", (0,), -1),
    ("recorder", "num_programs", (), 3),
    ("recorder", "num_params", (), 4),
    ("recorder", "num_inputs", (), 2),
    ("recorder", "num_outputs", (), 2),
    ("wide", "num_inputs", (), 4),
    ("wide", "num_outputs", (), 6),
    ("synth20", "num_inputs", (), 1),
])
def test_questions(load, name, method, args, expected):
    answer = getattr(load(name), method)(*args)
    assert answer == expected
    assert type(answer) is type(expected)


def test_questions_go_to_the_plugin_every_time(load, recording):
    plugin = load("recorder")
    recording.skip_past()
    plugin.can_receive_midi()
    plugin.can_receive_midi()
    plugin.program_name(index=2, category=7)
    plugin.param_properties_isswitch(index=1)
    assert recording.entries("dispatch") == [
        {"op": 51, "index": 0, "value": 0, "opt": 0, "text": "receiveVstMidiEvent"},
        {"op": 51, "index": 0, "value": 0, "opt": 0, "text": "receiveVstMidiEvent"},
        {"op": 29, "index": 2, "value": 7, "opt": 0},
        {"op": 56, "index": 1, "value": 0, "opt": 0},
    ]


@pytest.mark.parametrize("method, args", [
    ("param_name", (0,)), ("param_label", (1,)), ("param_display", (2,)), ("program_name", (0, 0)),
    ("product_string", ()),
])
def test_texts_longer_than_the_interface_allows_come_back_whole(load, method, args):
    assert getattr(load("longtext"), method)(*args) == LETTERS300


@pytest.mark.parametrize("method", ["name", "is_vst2", "num_params", "product_string", "get_enable"])
def test_methods_without_arguments_refuse_one(load, method):
    with pytest.raises(TypeError) as e:
        getattr(load("recorder"), method)(1)
    assert innermost_entry(e).name == f"sondrel.VstPlugin.{method}"


# ---- parameters and the enable flag


def test_set_param_and_get_param(load, recording):
    plugin = load("recorder")
    recording.skip_past()
    assert plugin.set_param(0, 1) == 0
    assert plugin.get_param(0) == 1.0
    assert plugin.set_param(index=1.9, f=0.25) == 0   # Python's int conversion truncates
    assert plugin.get_param(1) == 0.25
    assert plugin.param_display(1) == "0.250"
    assert recording.entries("setParameter") == [{"index": 0, "value": 1}, {"index": 1, "value": 0.25}]


# A str is a parameter's name (test_host_params.py): bytes are no index.
@pytest.mark.parametrize("args", [(b"a", 0.5), (0, "x"), (None, 0.5), (0, None), (2**40, 0.5)])
def test_set_param_refuses_bad_arguments_before_calling_the_plugin(load, recording, args):
    plugin = load("recorder")
    with pytest.raises((TypeError, OverflowError)) as e:
        plugin.set_param(*args)
    assert innermost_entry(e).name == "sondrel.VstPlugin.set_param"
    assert recording.entries("setParameter") == []


@pytest.mark.parametrize("method, args, missing", [
    ("set_param", ("a",), "'f' (pos 2)"),
    ("program_name", (2**40,), "'category' (pos 2)"),
    ("program_name", (None,), "'category' (pos 2)"),
])
def test_a_missing_argument_is_reported_ahead_of_a_bad_index(load, method, args, missing):
    with pytest.raises(TypeError) as e:
        getattr(load("recorder"), method)(*args)
    assert str(e.value) == f"{method}() missing required argument {missing}"
    assert innermost_entry(e).name == f"sondrel.VstPlugin.{method}"


# recorder has 4 parameters and 3 programs.
@pytest.mark.parametrize("method, args, what, index, highest", [
    ("set_param", (4, 0.5), "parameter", 4, (3, 0.5)),
    ("set_param", (-1, 0.5), "parameter", -1, (3, 0.5)),
    ("get_param", (4,), "parameter", 4, (3,)),
    ("param_name", (2**31 - 1,), "parameter", 2**31 - 1, (3,)),
    ("param_label", (-1,), "parameter", -1, (3,)),
    ("param_display", (4,), "parameter", 4, (3,)),
    ("param_properties_isswitch", (4,), "parameter", 4, (3,)),
    ("set_program", (3,), "program", 3, (2,)),
    ("set_program", (-2**31,), "program", -2**31, (2,)),
    ("program_name", (3, -1), "program", 3, (2, -1)),
])
def test_an_index_outside_the_plugins_counts_never_reaches_it(load, recording, capfd, method, args, what, index,
                                                                highest):
    plugin = load("recorder")
    recording.skip_past()
    capfd.readouterr()
    with pytest.raises(Exception) as e:
        getattr(plugin, method)(*args)
    assert type(e.value) is Exception
    top = 3 if what == "parameter" else 2
    assert str(e.value) == f"VstPlugin.{method}: {what} index {index} is outside 0..{top}"
    assert innermost_entry(e).name == f"sondrel.VstPlugin.{method}"
    assert recording.lines() == [] and capfd.readouterr().out == ""
    getattr(plugin, method)(*highest)  # the last index inside still goes through
    assert recording.lines() != []


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 1e39, -1e300])
def test_set_param_refuses_a_value_that_is_not_finite(load, recording, value):
    plugin = load("recorder")
    recording.skip_past()
    with pytest.raises(Exception) as e:
        plugin.set_param(0, value)
    assert type(e.value) is Exception
    assert str(e.value) == f"VstPlugin.set_param: parameter value {value:g} is not a finite 32-bit number"
    assert innermost_entry(e).name == "sondrel.VstPlugin.set_param"
    assert recording.lines() == []


@pytest.mark.parametrize("value, stored", [
    (0, 0), (5, 5), (True, 1), (2.7, 2), (-3, -3), (numpy.int16(4), 4), (numpy.float32(6.5), 6),
])
def test_set_enable(load, value, stored):
    plugin = load("recorder")
    assert plugin.set_enable(value) is None
    assert plugin.get_enable() == stored


@pytest.mark.parametrize("bad", ["1", b"1", None, [1], 2**40])
def test_set_enable_refuses_what_is_no_32_bit_number_and_keeps_the_value(load, bad):
    plugin = load("recorder")
    plugin.set_enable(5)
    with pytest.raises((TypeError, OverflowError)) as e:
        plugin.set_enable(enable=bad)
    assert innermost_entry(e).name == "sondrel.VstPlugin.set_enable"
    assert plugin.get_enable() == 5


# ---- notes


@pytest.mark.parametrize("args, data", [
    ((1, 60, 500, 100), "90 3c 64 00"),
    ((10, 60, 0, 0), "89 3c 00 00"),
    ((16, 127, 0, 127), "9f 7f 7f 00"),   # the highest channel, pitch and velocity
    ((1, 0, 0, 1), "90 00 01 00"),
])
def test_send_midi_sends_one_event_at_once(load, recording, args, data):
    plugin = load("recorder")
    recording.skip_past()
    assert plugin.send_midi(*args) == 0
    assert recording.opcodes() == [58, 25]
    (event,) = recording.entries("event")
    line = [l for l in recording.lines() if l.startswith("event ")][0]
    assert f"data={data} " in line
    assert {k: event[k] for k in ("type", "size", "flags", "length", "offset", "detune", "offvel")} == {
        "type": 1, "size": 32, "flags": 0, "length": 0, "offset": 0, "detune": 0, "offvel": 0}


@pytest.mark.parametrize("args, message", [
    ((0, 60, 0, 100), "channel 0 is outside 1..16"),      # would become 0xFF, a system reset
    ((17, 60, 0, 100), "channel 17 is outside 1..16"),
    ((1, 128, 0, 100), "pitch 128 is outside 0..127"),
    ((1, -1, 0, 100), "pitch -1 is outside 0..127"),
    ((1, 60, 0, 128), "velocity 128 is outside 0..127"),
    ((1, 60, 0, 300), "velocity 300 is outside 0..127"),  # would wrap to 44
    ((1, 60, 0, -1), "velocity -1 is outside 0..127"),
    ((1, 60, -1, 100), "duration -1 is negative"),
])
def test_send_midi_refuses_values_midi_cannot_carry(load, recording, args, message):
    plugin = load("recorder")
    recording.skip_past()
    with pytest.raises(Exception) as e:
        plugin.send_midi(*args)
    assert type(e.value) is Exception and str(e.value) == f"VstPlugin.send_midi: {message}"
    assert innermost_entry(e).name == "sondrel.VstPlugin.send_midi"
    assert recording.lines() == []


def test_send_midi_by_keywords(load, recording):
    plugin = load("recorder")
    recording.skip_past()
    assert plugin.send_midi(chan=1, pitch=60, dur=0, veloff=0) == 0
    assert "data=80 3c 00 00 " in [l for l in recording.lines() if l.startswith("event ")][0]


def test_events_stay_valid_until_the_next_processing_call(load, recording):
    # The recorder reads every event block it was given again when it processes.
    plugin = load("recorder")
    for pitch in (60, 64, 67):
        plugin.send_midi(1, pitch, 0, 100)
    plugin._grabdata(16)
    plugin._grabdata(16)
    assert [p["held_events"] for p in recording.entries("replacing")] == [3, 0]


def test_many_notes_without_processing_are_handed_over_in_a_zero_frame_call(load, recording):
    plugin = load("recorder")
    recording.skip_past()
    for _ in range(1025):
        plugin.send_midi(1, 60, 0, 100)
    assert recording.entries("replacing") == [{"frames": 0, "extra_inputs_silent": 1, "held_events": 1024}]
    plugin._grabdata(8)
    assert recording.entries("replacing")[-1]["held_events"] == 1


def test_a_million_notes_do_not_grow_the_process(fixtures_dir):
    code = textwrap.dedent(f"""
        import numpy, sondrel
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        p = sondrel.VstPlugin(dll={str(fixtures_dir / 'recorder.so')!r})
        block, out1, out2 = numpy.zeros(64, "f"), numpy.zeros(64, "f"), numpy.zeros(64, "f")
        def play(notes, per_block):
            for i in range(notes):
                p.send_midi(1, 60, 0, 100 if i % 2 == 0 else 0)
                if per_block and i % per_block == 0:
                    p._process(block, out1, out2)
        play(20000, 16)
        play(20000, 0)
        before = rss()
        play(500000, 16)     # played with processing in between
        play(500000, 0)      # and without any
        print(rss() - before)
    """)
    result = run_python(code, timeout=600)
    assert result.returncode == 0, result.stderr
    growth = int(result.stdout.split()[-1])
    # A block kept for every note would be 48 MB and more.
    assert growth < 4 * 2**20, growth


# ---- processing


@pytest.mark.parametrize("name, enable, kind, expect1, expect2", [
    # both entries and effFlagsCanReplacing: replacing into scratch, then added to what the outputs held
    ("recorder", 1, "replacing", lambda x: 1 + x / 2, lambda x: 2 + x / 4),
    # replacing entry only, 4 inputs and 6 outputs: into scratch, then added
    ("wide", 1, "replacing", lambda x: 1 + x / 2, lambda x: 2 + x / 4),
    # accumulating entry only, one input and one output: the second output is left alone
    ("mono", 1, "process", lambda x: 1 + x / 2, lambda x: 2 + 0 * x),
    # neither entry: the bypass copy
    ("unprocessed", 1, None, lambda x: x, lambda x: x),
    # switched off: the bypass copy, the plug-in is not called
    ("recorder", 0, None, lambda x: x, lambda x: x),
    ("recorder", 7, "replacing", lambda x: 1 + x / 2, lambda x: 2 + x / 4),
])
def test_process(load, recording, name, enable, kind, expect1, expect2):
    plugin = load(name)
    plugin.set_enable(enable)
    x = numpy.linspace(-1, 1, 64, dtype="f")
    out1, out2 = arrays(64, 1.0, 2.0)
    assert plugin._process(x, out1, out2) is None
    numpy.testing.assert_allclose(out1, expect1(x), rtol=0, atol=1e-6)
    numpy.testing.assert_allclose(out2, expect2(x), rtol=0, atol=1e-6)
    calls = [(k, c["frames"]) for k in ("process", "replacing") for c in recording.entries(k)]
    assert calls == ([(kind, 64)] if kind else [])
    if name == "wide":
        assert recording.entries("replacing")[0]["extra_inputs_silent"] == 1


def test_input_is_never_written(load):
    # The recorder writes over its inputs after processing; the caller's block must not change.
    plugin = load("recorder")
    x = numpy.linspace(-1, 1, 32, dtype="f")
    x.setflags(write=False)
    out1, out2 = arrays(32)
    plugin._process(inarr=x, outarr=out1, outarr2=out2)
    numpy.testing.assert_array_equal(x, numpy.linspace(-1, 1, 32, dtype="f"))
    numpy.testing.assert_allclose(out1, x / 2)


@pytest.mark.parametrize("lengths, frames", [((10, 4, 4), 4), ((10, 4, 8), 4), ((3, 8, 8), 3), ((0, 8, 8), 0)])
def test_frames_are_limited_by_every_array(load, recording, lengths, frames):
    plugin = load("recorder")
    x = numpy.ones(lengths[0], "f")
    out1, out2 = numpy.zeros(lengths[1], "f"), numpy.zeros(lengths[2], "f")
    plugin._process(x, out1, out2)
    assert [c["frames"] for c in recording.entries("replacing")] == [frames]
    assert list(out1[:frames]) == [0.5] * frames and not out1[frames:].any()


def test_bypass_with_the_same_array_in_and_out(load):
    plugin = load("recorder")
    plugin.set_enable(0)
    x = numpy.arange(8, dtype="f")
    other = numpy.zeros(8, "f")
    plugin._process(x, x, other)
    assert list(x) == list(range(8)) and list(other) == list(range(8))


@pytest.mark.parametrize("args, name, message", [
    ((None, "a", "b"), "inarr", "expected numpy.ndarray, got NoneType"),
    (("a", [0.0], "b"), "outarr", "expected numpy.ndarray, got list"),
    (("a", "b", 3), "outarr2", "expected numpy.ndarray, got int"),
])
def test_process_refuses_what_is_not_an_array(load, args, name, message):
    a, b = arrays(4)
    values = {"a": a, "b": b}
    args = [values.get(v, v) if isinstance(v, str) else v for v in args]
    with pytest.raises(TypeError) as e:
        load("recorder")._process(*args)
    assert str(e.value) == f"Argument '{name}' has incorrect type ({message})"
    assert innermost_entry(e).name == "sondrel.VstPlugin._process"


@pytest.mark.parametrize("bad", [
    numpy.zeros(8, "d"), numpy.zeros((2, 4), "f"), numpy.zeros(16, "f")[::2], numpy.zeros(8, "i4"),
])
@pytest.mark.parametrize("position", [0, 1, 2])
def test_process_refuses_arrays_it_could_not_read_safely(load, recording, bad, position):
    args = [numpy.zeros(8, "f") for _ in range(3)]
    args[position] = bad
    with pytest.raises(TypeError):
        load("recorder")._process(*args)
    assert recording.entries("replacing") == []


def test_process_refuses_a_read_only_output(load):
    out = numpy.zeros(8, "f")
    out.setflags(write=False)
    with pytest.raises(TypeError):
        load("recorder")._process(numpy.zeros(8, "f"), out, numpy.zeros(8, "f"))


def test_a_block_larger_than_told_is_told_first_then_split_above_the_limit(load, recording):
    plugin = load("recorder")
    told = [d["value"] for d in recording.entries("dispatch") if d["op"] == 11][0]
    recording.skip_past()
    n = told * 2 + 3
    x = numpy.linspace(-1, 1, n, dtype="f")
    out1, out2 = arrays(n)
    plugin._process(x, out1, out2)
    assert recording.dispatches() == [(12, 0, 0, 0), (11, 0, n, 0), (12, 0, 1, 0)]
    assert [c["frames"] for c in recording.entries("replacing")] == [n]
    recording.skip_past()
    # Beyond 16384 frames the plug-in is told 16384 and gets the block in pieces.
    x = numpy.linspace(-1, 1, 40000, dtype="f")
    out1, out2 = arrays(40000)
    plugin._process(x, out1, out2)
    assert recording.dispatches() == [(12, 0, 0, 0), (11, 0, 16384, 0), (12, 0, 1, 0)]
    assert [c["frames"] for c in recording.entries("replacing")] == [16384, 16384, 7232]
    numpy.testing.assert_allclose(out1, x / 2, atol=1e-6)
    numpy.testing.assert_allclose(out2, x / 4, atol=1e-6)


# ---- _grabdata


@pytest.mark.parametrize("enable", [1, 0])
def test_grabdata_without_input(load, recording, enable):
    plugin = load("recorder")
    plugin.set_enable(enable)
    out = plugin._grabdata(leng=100)
    assert out.dtype == numpy.float32 and out.shape == (100,)
    assert not out.any()
    assert len(recording.entries("replacing")) == enable


@pytest.mark.parametrize("leng, error", [(-1, ValueError), ("8", TypeError), (2.5, TypeError)])
def test_grabdata_refuses_a_bad_length(load, leng, error):
    with pytest.raises(error) as e:
        load("recorder")._grabdata(leng)
    assert "sondrel.VstPlugin._grabdata" in entry_names(e)


def test_a_bare_file_name_is_found_in_the_current_directory(fixtures_dir, monkeypatch):
    monkeypatch.chdir(fixtures_dir)
    plugin = sondrel.VstPlugin(dll="recorder.so")
    assert plugin.name() == "recorder.so"
    assert plugin.num_params() == 4
