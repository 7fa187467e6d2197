"""A parameter's value in its own units, through the same pair of calls for every
format: an LV2 port's value over its mapping, a VST3 parameter's plain value
through its controller, a VST 2 parameter's value 0 to 1 as it is."""

import math

import numpy as np
import pytest

import sondrel
from conftest import isolated_limits
from test_plugin_formats import FORMATS, SETTINGS, configured, load, render, signal

# Plain settings the text settings of test_plugin_formats stand for.
PLAIN = {name: float(text) for name, text in SETTINGS.items()}


def set_plainly(kind):
    plugin = load(kind)
    for name, value in PLAIN.items():
        plugin.set_param_value(name, value)
    return plugin


@pytest.mark.parametrize("kind", ["vst3", "lv2-uri"])
def test_a_plain_value_reads_back_and_renders_as_its_text(kind):
    plugin = set_plainly(kind)
    for name, value in PLAIN.items():
        assert plugin.param_value(name) == pytest.approx(value, rel=1e-6), name
    assert float(plugin.param_display("threshold").split()[0]) == -30.0
    # the same settings as the display's text gives, in either format
    assert np.array_equal(render(plugin, signal()), render(configured(kind), signal()))


def test_both_formats_render_alike_at_the_same_plain_values():
    vst3, lv2 = set_plainly("vst3"), set_plainly("lv2-uri")
    out = render(vst3, signal())
    assert np.array_equal(out, render(lv2, signal()))
    assert not np.array_equal(out, render(load("vst3"), signal())), "the settings changed nothing"


def test_a_logarithmic_port_maps_its_midpoint_to_the_geometric_mean():
    plugin = load("lv2-uri")  # Ratio: 1..20, logarithmic
    plugin.set_param("Ratio", 0.5)
    assert plugin.param_value("Ratio") == pytest.approx(math.sqrt(20.0), rel=1e-6)
    plugin.set_param_value("Ratio", 2.0)
    assert plugin.get_param("Ratio") == pytest.approx(math.log(2.0) / math.log(20.0), rel=1e-6)
    plugin.set_param("Threshold", 0.5)  # -80..0, linear
    assert plugin.param_value("Threshold") == pytest.approx(-40.0)


@pytest.mark.parametrize("isolated", [False, True])
def test_a_vst2_plain_value_is_its_normalised_one(isolated):
    # isolated: the host process's plug-in, which has no units either
    extra = {"isolated": True, **isolated_limits()} if isolated else {}
    plugin = sondrel.load_plugin(FORMATS["vst2"][0], **extra)
    plugin.set_param_value("Threshold", 0.25)
    assert plugin.get_param("Threshold") == 0.25 and plugin.param_value("Threshold") == 0.25
    plugin.set_param("Ratio", 0.75)
    assert plugin.param_value(3) == 0.75


@pytest.mark.parametrize("kind", ["vst3", "lv2-uri", "vst2"])
@pytest.mark.parametrize(
    "key, value, error, message",
    [
        ("Threshold", 200.0, ValueError, "{cls}.set_param_value: 200.0 is outside Threshold's range {lo}..{hi}"),
        ("Threshold", -1e6, ValueError, "{cls}.set_param_value: -1000000.0 is outside Threshold's range {lo}..{hi}"),
        ("Threshold", math.nan, Exception,
         "{cls}.set_param_value: parameter value nan is not a finite 32-bit number"),
        ("nope", 0.0, KeyError, "{cls}.set_param_value: no parameter is named 'nope', nor close to it"),
        (99, 0.0, Exception, "{cls}.set_param_value: parameter index 99 is outside 0..{last}"),
    ],
)
def test_refusals_name_the_value_and_range(kind, key, value, error, message):
    plugin = load(kind)
    before = plugin.get_param("Threshold")
    lo, hi = ("0.0", "1.0") if kind == "vst2" else ("-80.0", "0.0")
    expected = message.format(cls=FORMATS[kind][1].__name__, lo=lo, hi=hi, last=plugin.num_params() - 1)
    with pytest.raises(error) as raised:
        plugin.set_param_value(key, value)
    assert type(raised.value) is error
    assert raised.value.args[0] == expected
    assert plugin.get_param("Threshold") == before


@pytest.mark.parametrize("key, error, message", [
    ("nope", KeyError, "Lv2Plugin.param_value: no parameter is named 'nope', nor close to it"),
    (99, Exception, "Lv2Plugin.param_value: parameter index 99 is outside 0..8"),
    (1.5j, TypeError, "Lv2Plugin.param_value: a parameter is given by its index (int) or its name (str), not complex"),
])
def test_reading_takes_its_key_as_the_other_parameter_methods(key, error, message):
    with pytest.raises(error) as raised:
        load("lv2-uri").param_value(key)
    assert type(raised.value) is error and raised.value.args[0] == message
