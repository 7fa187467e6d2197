"""sondrel.Plugin, the one type every plug-in is: what it holds, what VstPlugin
adds, and that a plug-in of a Python subclass keeps its format's name in its
messages, pickles as its own class and goes wherever a plug-in goes."""

import pickle

import numpy
import pytest

import sondrel
from conftest import inherit_sanitizer
from tracebacks import innermost_entry

# Where each method lives: on Plugin (every format has its meaning) or on VstPlugin alone.
SHARED = ["process", "__call__", "set_param", "get_param", "param_name", "param_label", "param_display", "params",
          "set_param_text", "param_properties_isswitch", "_param_index", "program", "set_program", "num_programs",
          "program_name", "num_params", "num_inputs", "num_outputs", "get_state", "set_state", "latency", "reset",
          "set_samplerate", "set_block_size", "set_tempo", "send_midi", "set_enable", "get_enable", "_grabdata",
          "_process", "name", "is_synth", "info", "__repr__", "__reduce__", "parameters"]
VST2_OWN = ["is_vst2", "can_receive_midi", "can_send_midi", "num_categories", "can_midi_program_names",
            "product_string", "save_preset", "load_preset"]


class Mine(sondrel.VstPlugin):
    """A script's own plug-in class."""


@pytest.fixture
def mine(dravelin_path):
    plugin = Mine(dll=str(dravelin_path))
    plugin.tag = "kept"
    return plugin


@pytest.mark.parametrize("name", SHARED)
def test_a_shared_method_is_plugins_once(name):
    assert name in vars(sondrel.Plugin) and name not in vars(sondrel.VstPlugin)


@pytest.mark.parametrize("name", VST2_OWN)
def test_a_vst2_method_is_vstplugins_alone(name):
    assert name in vars(sondrel.VstPlugin) and name not in vars(sondrel.Plugin)


def test_every_plugin_is_a_plugin(dravelin_path, mine):
    assert sondrel.VstPlugin.__bases__ == (sondrel.Plugin,) and sondrel.Plugin.__bases__ == (sondrel._audiobase,)
    loaded = sondrel.load_plugin(str(dravelin_path))
    assert type(loaded) is sondrel.VstPlugin
    for plugin in (loaded, mine, sondrel.VstPlugin(dll=str(dravelin_path), isolated=True)):
        assert isinstance(plugin, sondrel.Plugin) and plugin.num_params() == 8


class Formatless(sondrel.Plugin):
    """A subclass of Plugin itself: of no format, so it loads nothing."""


@pytest.mark.parametrize("cls", [sondrel.Plugin, Formatless], ids=["Plugin", "subclass"])
def test_plugin_itself_makes_no_plugin(cls):
    with pytest.raises(TypeError, match=r"^Plugin\(\) makes no plug-in: .*VstPlugin\(dll=path\) or load_plugin\(path\)"):
        cls()
    empty = cls.__new__(cls)
    with pytest.raises(Exception, match=r"^Plugin\.latency: no plug-in loaded$") as e:
        empty.latency()
    assert innermost_entry(e).name == "sondrel.Plugin.latency"


def test_a_pickle_of_no_format_is_refused(dravelin_path):
    _, args = sondrel.VstPlugin(dll=str(dravelin_path)).__reduce__()
    with pytest.raises(TypeError, match=r"^_rebuild_plugin: .*Formatless'> loads no plug-in file"):
        sondrel._rebuild_plugin(Formatless, *args[1:])


# A call of a subclass's plug-in that fails, and the message it fails with: the
# format's class is named, never the subclass.
FAILING = {
    "set_param": (lambda p: p.set_param(99, 0.5), "VstPlugin.set_param: parameter index 99 is outside 0..7"),
    "set_program": (lambda p: p.set_program(-1), "VstPlugin.set_program: program index -1 is outside 0..15"),
    "send_midi": (lambda p: p.send_midi(0, 60, 10, 100), "VstPlugin.send_midi: channel 0 is outside 1..16"),
    "set_tempo": (lambda p: p.set_tempo(0),
                  "VstPlugin.set_tempo: bpm must be a number of beats a minute from 1 to 10000, not 0"),
    "process": (lambda p: p.process(numpy.zeros((2, 8), "f"), automation_step=0),
                "VstPlugin.process: automation_step must be 1 to 8192 frames (got 0)"),
    "__call__": (lambda p: p(numpy.zeros((2, 8), "f"), 44100, samplerate=44100),
                 "VstPlugin() got multiple values for argument 'samplerate'"),
    "set_samplerate": (lambda p: p.set_samplerate(0), "VstPlugin.set_samplerate: samplerate 0 is outside 1..768000 Hz"),
    "_grabdata": (lambda p: type(p).__new__(type(p))._grabdata(4), "VstPlugin._grabdata: no plug-in loaded"),
    "is_vst2": (lambda p: type(p).__new__(type(p)).is_vst2(), "VstPlugin.is_vst2: no plug-in loaded"),
    "__reduce__": (lambda p: pickle.dumps(type(p).__new__(type(p))),
                   "cannot pickle a VstPlugin with no plug-in loaded (None, closed or never loaded)"),
}


@pytest.mark.parametrize("isolated", [False, True], ids=["in_process", "isolated"])
@pytest.mark.parametrize("method", FAILING)
def test_a_subclass_is_named_by_its_format(dravelin_path, method, isolated):
    call, message = FAILING[method]
    with pytest.raises(Exception) as e:
        call(Mine(dll=str(dravelin_path), isolated=isolated))
    assert str(e.value) == message
    assert innermost_entry(e).name == f"sondrel.VstPlugin.{method}"


def test_a_subclass_pickles_as_itself_and_still_speaks_as_vstplugin(mine):
    mine.set_param(3, 0.25)
    copy = pickle.loads(pickle.dumps(mine))
    assert type(copy) is Mine and copy.tag == "kept" and copy.get_param(3) == 0.25
    with pytest.raises(Exception, match=r"^VstPlugin\.get_param: parameter index 8 is outside 0\.\.7$"):
        copy.get_param(8)


def test_a_chain_and_a_batch_take_a_subclass(dravelin_path, mine, monkeypatch):
    inherit_sanitizer(monkeypatch)  # the batch's worker process
    audio = numpy.random.default_rng(3).uniform(-0.5, 0.5, (2, 4096)).astype("f")
    alone = sondrel.VstPlugin(dll=str(dravelin_path)).process(audio)
    numpy.testing.assert_array_equal(sondrel.Chain([mine]).process(audio), alone)
    [batched] = sondrel.render_batch([(mine, audio, {}, None)], workers=1)
    numpy.testing.assert_array_equal(batched, alone)
