"""Parameters by name and by the text their display shows: every parameter
method takes a name, params() lists them all in one call, set_param_text sets
a value from a text (the plug-in's own conversion, else a search of its
displays), and set_param(strict=True) refuses values outside 0..1. On real
plug-ins from the distribution (each in an interpreter of its own), on Dravelin
and on fixtures: the recorder, and a shim that stands in front of a real
plug-in, logs how its parameter was set and can refuse to convert texts."""

import math

import numpy
import pytest

import sondrel
from conftest import child_result, isolated_options
from dravelin_shapes import SHAPES
from host_recording import Recording, recording  # noqa: F401 (a fixture)
from tracebacks import innermost_entry

DPF_EQ = "/usr/lib/vst/3BandEQ-vst.so"
ZAM_COMP = "/usr/lib/vst/ZamCompX2-vst.so"
LSP_COMP = "/usr/lib/vst/lsp-plugins/compressor-stereo.so"
# JUCE-built: the one family here that converts texts itself (effString2Parameter).
IEM_ENCODER = "/usr/lib/x86_64-linux-gnu/iem-plugin-suite/vst/libStereoEncoder.so"

# What a child finds out about one plug-in: its list against the one-at-a-time
# methods, each name against its index, and one value set from its text.
SURVEY = """
import json, sys, numpy, sondrel
plugin = sondrel.VstPlugin(dll={path!r}{options})
listed = plugin.params()
found = {{"count": plugin.num_params(), "listed": listed, "mismatches": []}}
names = [p["name"] for p in listed]
for p in listed:
    i = p["index"]
    one = {{"index": i, "name": plugin.param_name(i).strip(), "label": plugin.param_label(i).strip(),
            "value": plugin.get_param(i), "display": plugin.param_display(i).strip()}}
    if one != p:
        found["mismatches"].append([p, one])
    if names.count(p["name"]) != 1 or not p["name"]:
        continue
    # By its name, in another case and padded: the same parameter.
    key = " " + p["name"].swapcase() + "\\0"
    if [plugin.param_name(key), plugin.param_label(key), plugin.param_display(key), plugin.get_param(key),
        plugin.param_properties_isswitch(key)] != [plugin.param_name(i), plugin.param_label(i),
                                                    plugin.param_display(i), plugin.get_param(i),
                                                    plugin.param_properties_isswitch(i)]:
        found["mismatches"].append(["by name", p["name"]])
param, text = {param!r}, {text!r}
found["returned"] = plugin.set_param_text(param, text)
found["value"] = plugin.get_param(param)
found["display"] = plugin.param_display(param).strip()
plugin.set_param(param, 0.0)
found["set_by_name"] = [plugin.get_param(param), plugin.param_display(param).strip() != found["display"]]
print("RESULT " + json.dumps(found))
"""


@pytest.mark.parametrize("path, param, text, display", [
    (DPF_EQ, "low", "-6", "-6.000000"),
    (ZAM_COMP, "THRESHOLD", "-24 dB", "-24.000000"),
    # Six decimals are finer than its values reach: the nearest, true to the digits given.
    (ZAM_COMP, "Threshold", "-17.3", "-17.299999"),
    (LSP_COMP, "al", "-24", "-24.00"),  # the compressor's threshold
    (None, "Osc.", "saw down", "SAW DOWN"),  # Dravelin: a shape by its name
], ids=["DPF", "ZAM", "ZAM-finer-display", "LSP", "Dravelin"])
def test_names_texts_and_the_list_of_a_real_plugin(dravelin_path, path, param, text, display):
    path = path or str(dravelin_path)
    found = child_result(SURVEY.format(path=path, options="", param=param, text=text))
    assert found["count"] > 0 and len(found["listed"]) == found["count"]
    assert [p["index"] for p in found["listed"]] == list(range(found["count"]))
    assert found["mismatches"] == []
    assert found["display"] == display
    assert found["returned"] == found["value"]
    assert found["set_by_name"] == [0.0, True]


def test_an_isolated_plugin_answers_by_name_and_text_as_in_process():
    survey = {options: child_result(SURVEY.format(path=LSP_COMP, options=options, param="al", text="-24"))
              for options in ("", isolated_options())}
    local, remote = survey.values()
    assert remote["mismatches"] == [] and remote["display"] == "-24.00"
    assert remote == local


# ---- the two ways of set_param_text, seen through the shim

SHIM_SCRIPT = """
import json, sondrel
plugin = sondrel.VstPlugin(dll={shim!r}{options})
value = plugin.set_param_text({param!r}, {text!r})
print("RESULT " + json.dumps([value, plugin.get_param({param!r}), plugin.param_display({param!r}).strip()]))
"""


# target, parameter, text, shim, isolated, what the display shows then, whether the
# plug-in was asked and said yes, whether a search followed
@pytest.mark.parametrize("target, param, text, shim, isolated, display, answered, searched", [
    # The plug-in converts the text: no value is tried.
    (IEM_ENCODER, "Azimuth Angle", "45", "shim_texts", False, "45.00", 1, False),
    (IEM_ENCODER, "Azimuth Angle", "45", "shim_texts", True, "45.00", 1, False),
    # The same, its conversion refused in front of it: the displays are searched.
    (IEM_ENCODER, "Azimuth Angle", "45", "shim_notexts", False, "45.00", 0, True),
    # It says yes, but its display then shows another choice: searched all the same.
    (IEM_ENCODER, "Normalization", "SN3D", "shim_texts", False, "SN3D", 1, True),
    # LSP takes no texts itself: its threshold is found by searching.
    (LSP_COMP, "al", "-24", "shim_texts", False, "-24.00", 0, True),
    (LSP_COMP, "al", "-24 dB", "shim_notexts", True, "-24.00", 0, True),
], ids=["IEM-plugin", "IEM-plugin-isolated", "IEM-search", "IEM-plugin-wrong", "LSP-threshold",
        "LSP-threshold-refused-isolated"])
def test_set_param_text_converts_through_the_plugin_else_searches(fixtures_dir, tmp_path, target, param, text, shim,
                                                                  isolated, display, answered, searched):
    log = tmp_path / "shim.log"
    value, after, shown = child_result(SHIM_SCRIPT.format(shim=str(fixtures_dir / f"{shim}.so"), param=param,
                                                          text=text, options=isolated_options() if isolated else ""),
                                       env={"SONDREL_SHIM_TARGET": target, "SONDREL_SHIM_LOG": str(log)})
    assert (shown, value) == (display, after)
    record = Recording(log)
    assert [e["answer"] for e in record.entries("string2parameter")] == [answered]
    tried = record.entries("setParameter")
    assert bool(tried) == searched
    assert len(tried) <= 64
    if searched:  # the last value tried is the one kept
        assert tried[-1]["value"] == pytest.approx(value, abs=1e-7)


# ---- names: what finds a parameter, and what is refused


@pytest.fixture
def dravelin(dravelin_path):
    return sondrel.VstPlugin(dll=str(dravelin_path))


# Dravelin's names are padded with spaces: "LFO      ", "LFO Freq ", "LFO to   " twice, told apart by their
# labels "Freq." and "Depth".
@pytest.mark.parametrize("key, index", [
    ("Frequency", 0), ("depth", 1), ("  DEPTH\0\0", 1), ("osc.", 2), ("LFO", 4), ("lfo freq", 3), (7, 7), (2.9, 2),
    (numpy.int16(3), 3), ("LFO to Freq.", 5), ("lfo to depth", 6),
])
def test_a_name_finds_its_parameter_whatever_its_case_and_padding(dravelin, key, index):
    dravelin.set_param(index, 0.375)
    assert dravelin.get_param(key) == 0.375
    assert dravelin.param_name(key) == dravelin.param_name(index)


METHODS = [
    ("get_param", ()), ("param_name", ()), ("param_label", ()), ("param_display", ()),
    ("param_properties_isswitch", ()), ("set_param", (0.5,)), ("set_param_text", ("50%",)),
]

# key, error, its message after "VstPlugin.<method>: "
REFUSED = [
    ("LFO to", KeyError, "2 parameters are named 'LFO to': 'LFO to' (5), 'LFO to' (6); give the index, or the name "
                         "and label: 'LFO to Freq.' (5), 'LFO to Depth' (6)"),
    ("lfo TO", KeyError, "2 parameters are named 'lfo TO': 'LFO to' (5), 'LFO to' (6); give the index, or the name "
                         "and label: 'LFO to Freq.' (5), 'LFO to Depth' (6)"),
    ("freq", KeyError, "no parameter is named 'freq'; close: 'Frequency' (0), 'LFO Freq' (3)"),
    ("Frequncy", KeyError, "no parameter is named 'Frequncy'; close: 'Frequency' (0)"),
    # Those that contain it first, then difflib's close ones.
    ("LFO rtrg", KeyError, "no parameter is named 'LFO rtrg'; close: 'LFO rtrg.' (7), 'LFO to' (5), 'LFO to' (6), "
                           "'LFO Freq' (3)"),
    ("volume", KeyError, "no parameter is named 'volume', nor close to it"),
    ("", KeyError, "an empty name names no parameter"),
    (" \0", KeyError, "an empty name names no parameter"),
    (None, TypeError, "a parameter is given by its index (int) or its name (str), not NoneType"),
    (b"Depth", TypeError, "a parameter is given by its index (int) or its name (str), not bytes"),
    ([1], TypeError, "a parameter is given by its index (int) or its name (str), not list"),
]


@pytest.mark.parametrize("key, error, message", REFUSED, ids=[repr(k) for k, _, _ in REFUSED])
@pytest.mark.parametrize("method, rest", METHODS, ids=[m for m, _ in METHODS])
def test_a_name_that_finds_no_one_parameter_is_refused_and_changes_nothing(dravelin, method, rest, key, error,
                                                                           message):
    values = [dravelin.get_param(i) for i in range(8)]
    with pytest.raises(error) as e:
        getattr(dravelin, method)(key, *rest)
    assert type(e.value) is error
    assert e.value.args == (f"VstPlugin.{method}: {message}",)
    assert innermost_entry(e).name == f"sondrel.VstPlugin.{method}"
    assert [dravelin.get_param(i) for i in range(8)] == values


def test_an_index_keeps_its_own_errors(dravelin):
    with pytest.raises(Exception) as e:
        dravelin.get_param(8)
    assert str(e.value) == "VstPlugin.get_param: parameter index 8 is outside 0..7"
    with pytest.raises(OverflowError):
        dravelin.param_name(2 ** 40)
    with pytest.raises(TypeError):  # the properties take no float, as always
        dravelin.param_properties_isswitch(1.5)


# ---- set_param_text on the recorder, whose display is its value with 3 decimals


@pytest.mark.parametrize("text, value", [
    ("0.250", 0.25), ("0.25", 0.25), (" 0.25 units ", 0.25), ("0.2504", 0.25), ("1", 1.0), ("0.000", 0.0),
])
def test_a_number_is_found_to_within_the_displays_precision(fixtures_dir, recording, text, value):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    plugin.set_param(2, 0.5)
    recording.skip_past()
    # The recorder takes no texts itself: the search finds it.
    assert plugin.set_param_text("param2", text) == pytest.approx(value, abs=5e-4)
    assert plugin.param_display(2) == f"{value:.3f}"
    assert 1 <= len(recording.entries("setParameter")) <= 64


@pytest.mark.parametrize("text", ["2.000", "-0.5", "banana", "1/4"])
def test_a_text_no_value_shows_is_refused_and_the_old_value_kept(fixtures_dir, recording, text):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    plugin.set_param(1, 0.375)
    recording.skip_past()
    with pytest.raises(ValueError) as e:
        plugin.set_param_text(1, text)
    tried = recording.entries("setParameter")
    assert str(e.value) == (f"VstPlugin.set_param_text: text {text!r} not found for parameter 1 ('param1'): the "
                            f"plug-in did not take it, and none of the {len(tried) - 1} values searched shows it")
    assert 2 <= len(tried) <= 65 and tried[-1] == {"index": 1, "value": 0.375}  # restored last
    assert plugin.get_param(1) == 0.375


def test_every_shape_of_dravelin_is_found_by_its_text(dravelin):
    shapes = [s.strip() for s in SHAPES]
    for shape in shapes + [s.lower() for s in shapes]:
        dravelin.set_param_text("LFO", shape)
        assert dravelin.param_display("LFO").strip() == shape.upper()


@pytest.mark.parametrize("text, error, message", [
    (5, TypeError, None),
    ("a\0b", ValueError, "VstPlugin.set_param_text: the text must be under 1024 bytes, with no zero byte"),
    ("x" * 1024, ValueError, "VstPlugin.set_param_text: the text must be under 1024 bytes, with no zero byte"),
])
def test_set_param_text_refuses_what_is_no_text(dravelin, text, error, message):
    with pytest.raises(error) as e:
        dravelin.set_param_text(0, text)
    assert message is None or str(e.value) == message


# ---- strict values


@pytest.mark.parametrize("value", [1.5, -0.25, 5, -1, 1.25, numpy.float32(2.0)])
def test_strict_refuses_a_value_outside_0_to_1_which_otherwise_goes_through(fixtures_dir, recording, value):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    recording.skip_past()
    with pytest.raises(ValueError) as e:
        plugin.set_param(0, value, strict=True)
    assert str(e.value) == f"VstPlugin.set_param: parameter value {value!r} is outside 0..1 (strict=True)"
    assert recording.entries("setParameter") == []
    assert plugin.set_param("param0", value) == 0  # as always: to the plug-in as it is
    assert recording.entries("setParameter") == [{"index": 0, "value": float(numpy.float32(value))}]


@pytest.mark.parametrize("value", [0, 0.0, 0.5, 1, 1.0, True])
def test_strict_takes_a_value_within_0_to_1(fixtures_dir, recording, value):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    assert plugin.set_param(1, value, strict=True) == 0
    assert plugin.get_param(1) == float(value)


def test_strict_is_a_keyword_and_a_value_that_is_no_number_is_refused_first(fixtures_dir):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    with pytest.raises(TypeError):
        plugin.set_param(0, 0.5, True)
    with pytest.raises(Exception) as e:
        plugin.set_param(0, math.nan, strict=True)
    assert str(e.value) == "VstPlugin.set_param: parameter value nan is not a finite 32-bit number"
