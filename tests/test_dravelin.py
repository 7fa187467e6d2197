"""Dravelin through sondrel.VstPlugin: how it describes itself, its parameters'
names and texts, and the ring-modulated audio a chain pulls from it."""


import numpy
import pytest

import sondrel
from conftest import child_result
from dravelin_shapes import SHAPES


@pytest.fixture
def dravelin(dravelin_path):
    return sondrel.VstPlugin(dll=str(dravelin_path))


def test_describes_itself(dravelin, dravelin_path):
    assert dravelin.name() == str(dravelin_path)
    assert (dravelin.num_programs(), dravelin.num_params()) == (16, 8)
    assert (dravelin.num_inputs(), dravelin.num_outputs()) == (2, 2)
    # A plug-in of the first generation: no synth, no MIDI, no product string.
    assert dravelin.is_synth() == 0
    assert dravelin.is_vst2() == 0
    assert dravelin.can_receive_midi() == 0
    assert dravelin.can_send_midi() == 0
    assert dravelin.product_string() == "NA"
    assert dravelin.param_properties_isswitch(0) == -1


@pytest.mark.parametrize("index, name, label, display, value", [
    (0, "Frequency", "Hz       ", "1000", 0.2236),
    (1, "Depth    ", "         ", "100.00%", 1.0),
    (2, "Osc.     ", "Waveform ", SHAPES[0], 0.0),
    (3, "LFO Freq ", "Hz       ", "1.00", 0.22254),
    (4, "LFO      ", "Waveform ", SHAPES[0], 0.0),
    (5, "LFO to   ", "Freq.    ", "0.00%", 0.0),
    (6, "LFO to   ", "Depth    ", "0.00%", 0.0),
    (7, "LFO rtrg.", "Threshold", "0.000 dB", 1.0),
])
def test_parameters_of_a_fresh_instance(dravelin, index, name, label, display, value):
    assert dravelin.param_name(index) == name
    assert dravelin.param_label(index) == label
    assert dravelin.param_display(index) == display
    assert dravelin.get_param(index) == numpy.float32(value)


@pytest.mark.parametrize("index, value, display", [
    (0, 0.5, "5000"),
    (0, 1, "20000"),
    (1, 0.5, "50.00%"),
    (2, 1.0, SHAPES[-1]),
    (2, 0.1431, SHAPES[1]),
    (2, 1.1, ""),  # beyond the last shape: no name
    (3, 0.5, "5.01"),
    (4, 0.3, SHAPES[2]),
    (7, 0.5, "-6.021 dB"),
    (7, 0, "   -Inf  "),
])
def test_set_param_changes_the_display(dravelin, index, value, display):
    assert dravelin.set_param(index, value) == 0
    assert dravelin.get_param(index) == numpy.float32(value)
    assert dravelin.param_display(index) == display


@pytest.mark.parametrize("index", [2, 4])
def test_the_shape_parameter_walks_through_every_shape_in_equal_bands(dravelin, index):
    # Over 0..1 each shape shows once, in the list's order, in bands of 1 / (0.999 n)
    # for n shapes (1 lies in the last); just beyond them no name shows.
    steps = 4096
    shown, starts = [], []
    for i in range(steps + 1):
        dravelin.set_param(index, i / steps)
        text = dravelin.param_display(index)
        if not shown or text != shown[-1]:
            shown.append(text)
            starts.append(i / steps)
    assert shown == SHAPES
    width = 1 / (0.999 * len(SHAPES))
    assert starts == pytest.approx([k * width for k in range(len(SHAPES))], abs=1 / steps)
    dravelin.set_param(index, len(SHAPES) * width * 1.000001)
    assert dravelin.param_display(index) == ""


def test_programs_remember_their_parameters(dravelin, capfd):
    dravelin.set_program(2)
    dravelin.set_param(1, 0.3)
    dravelin.set_program(0)
    assert dravelin.get_param(1) == 1.0
    dravelin.set_program(2)
    assert dravelin.get_param(1) == numpy.float32(0.3)
    assert "PROGRAM NAME = Init\n" in capfd.readouterr().out


# A chain in a fresh interpreter, so the host's sample rate and block size are its
# defaults (44100 Hz, 512): a Python source of noise feeds one Dravelin, which feeds
# a second one. Blocks stay within 512 frames, since a host that is asked for more
# switches the plug-in off and on again, which restarts its carrier.
CHAIN = """
import json, sys
import numpy
import sondrel

class Noise:
    def __init__(self, values):
        self.values = values
    def _grabdata(self, leng):
        piece, self.values = self.values[:leng], self.values[leng:]
        return piece

values = numpy.random.default_rng(5).uniform(-0.9, 0.9, 3000).astype('f')
first = sondrel.VstPlugin(dll=sys.argv[1])
second = sondrel.VstPlugin(dll=sys.argv[1])
first.setinput(Noise(values))
second.setinput(first)
second.set_param(1, float(sys.argv[2]))
blocks = [second._grabdata(n) for n in (512, 200, 512, 512, 512, 512, 240)]
print("RESULT " + json.dumps({"in": values.tolist(), "out": numpy.concatenate(blocks).tolist()}))
"""


def two_parabola_sine(x):
    return numpy.where(x <= 0, 1 - (2 * x + 1) ** 2, (2 * x - 1) ** 2 - 1)


@pytest.mark.parametrize("second_depth", [1.0, 0.0])
def test_a_chain_pulls_ring_modulated_audio(dravelin_path, second_depth):
    result = child_result(CHAIN, [dravelin_path, second_depth])
    values, out = numpy.array(result["in"]), numpy.array(result["out"])
    assert out.shape == (3000,)
    phase = numpy.mod(numpy.arange(3000) * 1000 / 22050, 2.0) - 1
    carrier = two_parabola_sine(phase)
    # Each plug-in multiplies by the 1000 Hz carrier; at depth 0 the second passes it on.
    expected = values * carrier * (carrier if second_depth else 1)
    assert out[0] == 0
    numpy.testing.assert_allclose(out, expected, atol=3e-4)
