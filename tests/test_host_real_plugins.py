"""Real VST 2 plug-ins for Linux from the distribution's packages, at least one
of every family: loaded, asked, set, and played through. Each runs in its own
interpreter, since some start threads or print when loaded."""

import textwrap
from concurrent.futures import ThreadPoolExecutor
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
import hashlib, json, numpy, sondrel
plugin = sondrel.VstPlugin(dll={path!r}{options})
found = {{}}
def report():
    print("RESULT " + json.dumps(found))
def rms(block):
    return float(numpy.sqrt(numpy.mean(numpy.square(block.astype("d")))))
def digest(*blocks):
    return hashlib.sha256(b"".join(b.tobytes() for b in blocks)).hexdigest()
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
found["audio"] = digest(played)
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
silence = [plugin._grabdata({block}) for _ in range(2)]
plugin.send_midi(1, 60, 0, 100)
on = [plugin._grabdata({block}) for _ in range({on_blocks})]
plugin.send_midi(1, 60, 0, 0)
off = [plugin._grabdata({block}) for _ in range({off_blocks})]
found["silence"], found["on"], found["off"] = [[rms(b) for b in part] for part in (silence, on, off)]
found["audio"] = digest(*silence, *on, *off)
report()
"""


def run_script(script, options="", **values):
    """options: further VstPlugin keywords, as source text (", isolated=True")."""
    return child_result(textwrap.dedent(script.format(options=options, **values)), timeout=300)


def instrument_values(block):
    """The blocks an instrument script plays, for the block size."""
    # Blocks of 4096 are larger than the 512 the plug-in was told at load: the
    # host tells it the larger size before processing, with the note pending.
    return {"block": block, "on_blocks": 4 * 512 // block + 2, "off_blocks": 4 * 512 * 40 // block}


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
    found = run_script(INSTRUMENT_SCRIPT, path=path, **instrument_values(block))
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


# One of every family; the instruments play a held note.
ACCUMULATING = [
    ("DPF", "/usr/lib/vst/3BandEQ-vst.so", False),
    ("LSP", "/usr/lib/vst/lsp-plugins/compressor-stereo.so", False),
    ("ZAM", "/usr/lib/vst/ZamCompX2-vst.so", False),
    ("Dragonfly", "/usr/lib/lxvst/DragonflyRoomReverb-vst.so", False),
    ("ZynAddSubFX", "/usr/lib/vst/ZynAddSubFX.so", True),
    ("IEM", "/usr/lib/x86_64-linux-gnu/iem-plugin-suite/vst/libStereoEncoder.so", False),
    ("amsynth", "/usr/lib/vst/amsynth_vst.so", True),
]

# Two instances get the same blocks: one into silent outputs, one into outputs
# holding values. The second's outputs less those values are the first's.
ACCUMULATE_SCRIPT = PRELUDE + """
twin = sondrel.VstPlugin(dll={path!r})
if {synth}:
    for p in (plugin, twin):
        p.send_midi(1, 60, 0, 100)
found["worst"] = found["level"] = 0.0
for k in range(8):
    t = numpy.arange(k * 512, (k + 1) * 512)
    x = (0.5 * numpy.sin(2 * numpy.pi * 440 * t / 44100)).astype("f")
    a1, a2 = numpy.zeros(512, "f"), numpy.zeros(512, "f")
    b1, b2 = numpy.full(512, 0.25, "f"), numpy.full(512, -0.5, "f")
    plugin._process(x, a1, a2)
    twin._process(x, b1, b2)
    found["worst"] = max(found["worst"], float(abs(b1 - 0.25 - a1).max()), float(abs(b2 + 0.5 - a2).max()))
    found["level"] = max(found["level"], float(abs(a1).max()))
report()
"""


@pytest.mark.parametrize("family, path, synth", ACCUMULATING, ids=[Path(a[1]).stem for a in ACCUMULATING])
def test_processing_adds_into_outputs_that_hold_values(family, path, synth):
    assert Path(path).is_file(), f"{family} plug-in {path} is not installed"
    found = run_script(ACCUMULATE_SCRIPT, path=path, synth=synth)
    assert found["level"] > 0.01                   # the plug-in does sound
    # Dragonfly's two instances differ a little; a lost value would be 0.25 or 0.5 off.
    assert found["worst"] < 1e-2, found


DPF_FILES = ["/usr/lib/vst/3BandEQ-vst.so", "/usr/lib/vst/MVerb-vst.so", "/usr/lib/vst/Kars-vst.so",
             "/usr/lib/vst/Nekobi-vst.so", "/usr/lib/vst/ZamCompX2-vst.so"]


def test_dpf_plugins_load_play_and_close_without_a_word_on_stderr():
    # DPF asserts on standard error when switched off before it was ever switched on.
    result = run_python(textwrap.dedent(f"""
        import numpy, sondrel
        for path in {DPF_FILES!r}:
            p = sondrel.VstPlugin(dll=path)
            p._process(numpy.ones(512, "f"), numpy.zeros(512, "f"), numpy.zeros(512, "f"))
            del p
    """), timeout=300)
    assert result.returncode == 0 and result.stderr == "", result.stderr


def test_exit_with_a_worker_thread_plugin_open_is_clean():
    # LSP's room builder runs worker threads of its own: a process ending with it
    # open must close it before its library goes (a crash shows as SIGSEGV, -11).
    # Many children at once keep the machine busy, as the crash needs.
    script = textwrap.dedent("""
        import numpy, sondrel
        plugin = sondrel.VstPlugin(dll="/usr/lib/vst/lsp-plugins/room-builder-mono.so")
        for _ in range(4):
            plugin._process(numpy.ones(512, "f"), numpy.zeros(512, "f"), numpy.zeros(512, "f"))
    """)
    with ThreadPoolExecutor(12) as pool:
        results = list(pool.map(lambda _: run_python(script, timeout=300), range(48)))
    codes = [r.returncode for r in results]
    assert codes == [0] * len(codes), (codes, next(r.stderr for r in results if r.returncode))
