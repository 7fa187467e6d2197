"""Real VST 2 plug-ins for Linux from the distribution's packages, at least one
of every family: loaded, asked, set, and played through. Each runs in its own
interpreter, since some start threads or print when loaded."""

import textwrap
from pathlib import Path

import pytest

from conftest import child_result, run_python

# family, file, a parameter index and a value that changes the sound
EFFECTS = [
    ("DPF", "/usr/lib/vst/3BandEQ-vst.so", 3, 0.2),
    ("DPF", "/usr/lib/vst/MVerb-vst.so", 3, 0.8),
    ("LSP", "/usr/lib/vst/lsp-plugins/compressor-stereo.so", 1, 0.8),
    ("ZynAddSubFX", "/usr/lib/vst/ZynReverb.so", 0, 100 / 127),
    ("Dragonfly", "/usr/lib/lxvst/DragonflyRoomReverb-vst.so", 0, 0.5),
    ("IEM", "/usr/lib/x86_64-linux-gnu/iem-plugin-suite/vst/libStereoEncoder.so", 3, 0.75),
]

INSTRUMENTS = [
    ("DPF", "/usr/lib/vst/Kars-vst.so"),
    ("DPF", "/usr/lib/vst/Nekobi-vst.so"),
    ("ZynAddSubFX", "/usr/lib/vst/ZynAddSubFX.so"),
]

# Common to both scripts: load, and print the findings as one JSON line.
PRELUDE = """
import json, numpy, sondrel
plugin = sondrel.VstPlugin(dll={path!r})
found = {{}}
def report():
    print("RESULT " + json.dumps(found))
def rms(block):
    return float(numpy.sqrt(numpy.mean(numpy.square(block.astype("d")))))
"""

EFFECT_SCRIPT = PRELUDE + """
found["counts"] = [plugin.num_params(), plugin.num_programs(), plugin.num_inputs(), plugin.num_outputs()]
found["product"] = plugin.product_string()
texts = [t for i in range(plugin.num_params())
         for t in (plugin.param_name(i), plugin.param_label(i), plugin.param_display(i))]
texts += [plugin.program_name(i, 0) for i in range(plugin.num_programs())]
found["all_str"] = all(type(t) is str for t in texts) and type(found["product"]) is str
found["first_name"] = plugin.param_name(0)
found["vst2"] = plugin.is_vst2()
plugin.set_param({index}, {value})
found["param"] = plugin.get_param({index})

class Sine:
    # A 440 Hz sine at half scale, given out in the pieces asked for.
    def __init__(self):
        self.at = 0
    def _grabdata(self, leng):
        t = numpy.arange(self.at, self.at + leng)
        self.at += leng
        return (0.5 * numpy.sin(2 * numpy.pi * 440 * t / 44100)).astype("f")

plugin.setinput(Sine())
played = numpy.concatenate([plugin._grabdata(512) for _ in range(24)])
reference = numpy.concatenate([Sine()._grabdata(512) for _ in range(24)])
found["finite"] = bool(numpy.isfinite(played).all())
found["rms"] = rms(played)
found["difference"] = float(numpy.abs(played - reference).max())
plugin.set_enable(0)
found["bypass_rms"] = rms(plugin._grabdata(512))
report()
"""

INSTRUMENT_SCRIPT = PRELUDE + """
found["synth"] = plugin.is_synth()
found["midi"] = plugin.can_receive_midi()
found["silence"] = [rms(plugin._grabdata({block})) for _ in range(2)]
plugin.send_midi(1, 60, 0, 100)
found["on"] = [rms(plugin._grabdata({block})) for _ in range({on_blocks})]
plugin.send_midi(1, 60, 0, 0)
found["off"] = [rms(plugin._grabdata({block})) for _ in range({off_blocks})]
report()
"""


def run_script(script, **values):
    return child_result(textwrap.dedent(script.format(**values)), timeout=300)


@pytest.mark.parametrize("family, path, index, value", EFFECTS, ids=[Path(e[1]).stem for e in EFFECTS])
def test_effect(family, path, index, value):
    assert Path(path).is_file(), f"{family} plug-in {path} is not installed"
    found = run_script(EFFECT_SCRIPT, path=path, index=index, value=value)
    params, programs, inputs, outputs = found["counts"]
    assert 0 < params < 10000 and 0 <= programs < 10000
    assert 1 <= inputs <= 64 and 1 <= outputs <= 64
    assert found["all_str"] and found["product"] and found["first_name"]
    assert found["vst2"] == 1
    assert found["param"] == pytest.approx(value, abs=1e-6)
    assert found["finite"]
    assert found["rms"] > 0.01                     # not silent
    assert found["difference"] > 0.01              # not the bypass
    assert found["bypass_rms"] == pytest.approx(0.5 / 2 ** 0.5, rel=0.02)


@pytest.mark.parametrize("block", [512, 4096])
@pytest.mark.parametrize("family, path", INSTRUMENTS, ids=[Path(i[1]).stem for i in INSTRUMENTS])
def test_instrument_sounds_on_a_note_and_decays_after(family, path, block):
    assert Path(path).is_file(), f"{family} plug-in {path} is not installed"
    # Blocks of 4096 are larger than the 512 the plug-in was told at load: the
    # host tells it the larger size before processing, with the note pending.
    off_blocks = 4 * 512 * 40 // block
    found = run_script(INSTRUMENT_SCRIPT, path=path, block=block, on_blocks=4 * 512 // block + 2,
                       off_blocks=off_blocks)
    assert found["synth"] == 1 and found["midi"] == 1
    assert found["silence"] == [0.0, 0.0]
    peak = max(found["on"])
    assert peak > 0.01, found["on"]
    assert found["on"][-1] > 0.01                  # still sounding while held
    assert found["off"][-1] < peak * 0.01, found["off"]


def test_plugins_of_every_family_in_one_process():
    # Libraries built from the same framework must not bind to each other's symbols.
    paths = [e[1] for e in EFFECTS] + [i[1] for i in INSTRUMENTS]
    script = textwrap.dedent(f"""
        import numpy, sondrel
        plugins = [sondrel.VstPlugin(dll=p) for p in {paths!r}]
        x = numpy.full(512, 0.25, "f")
        ok = []
        for p in plugins:
            a, b = numpy.zeros(512, "f"), numpy.zeros(512, "f")
            p._process(x, a, b)
            ok.append(bool(numpy.isfinite(a).all()) and p.num_outputs() >= 1)
        print("RESULT", ok)
    """)
    result = run_python(script, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"RESULT {[True] * len(paths)}" in result.stdout


def test_newcomer_example_lists_changes_and_processes():
    example = Path(__file__).resolve().parent.parent / "examples" / "plugin_params.py"
    result = run_python(example.read_text())
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[1] == "1 g_in dB 0.00"
    assert sum(1 for l in lines if l.split()[0].isdigit()) == 35    # every parameter listed
    assert "input gain is now 31.99 dB" in lines
    peak_out = float(lines[-1].split()[-1])
    assert 1.0 < peak_out < 1e3
