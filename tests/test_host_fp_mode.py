"""The calling thread's floating-point mode across calls into a plug-in. Plug-ins
switch flush-to-zero and denormals-are-zero on for their own arithmetic (the
flushing fixture in every entry, DPF's plug-ins in their processing) and leave
them on; after each call the caller's numpy still computes with denormals. Each
plug-in runs in its own interpreter: a mode left changed would change every
later test in this one."""

import textwrap
from pathlib import Path

import pytest

from conftest import child_result
from host_recording import Recording

DPF_EQ = "/usr/lib/vst/3BandEQ-vst.so"

# Every kind of call the module makes into a plug-in, in this order; each is
# followed by denormal arithmetic on the same thread.
CALLS = [
    ("load", "plugin = sondrel.VstPlugin(dll=path)"),
    ("get_param", "plugin.get_param(0)"),
    ("set_param", "plugin.set_param(0, 0.5)"),
    ("param_display", "plugin.param_display(0)"),
    ("param_properties_isswitch", "plugin.param_properties_isswitch(0)"),
    ("is_vst2", "plugin.is_vst2()"),
    ("can_receive_midi", "plugin.can_receive_midi()"),
    ("set_program", "plugin.set_program(0)"),
    ("program_name", "plugin.program_name(0, 0)"),
    ("send_midi", "plugin.send_midi(1, 60, 0, 100)"),
    ("_process", "plugin._process(block, out, out2)"),
    ("_grabdata", "plugin._grabdata(256)"),
    ("process", "plugin.process(stereo, midi=[(10, b'\\x90\\x3c\\x64')])"),
    ("get_state", "state = plugin.get_state()"),
    ("set_state", "plugin.set_state(state)"),
    ("save_preset", "plugin.save_preset(preset)"),
    ("load_preset", "plugin.load_preset(preset)"),
    ("close", "del plugin"),
]

SCRIPT = """
    import json, numpy, sondrel
    path, preset = {path!r}, {preset!r}
    tiny = numpy.array([1e-40], "f")  # a denormal: flushed, or read as 0, in the plug-ins' mode
    block = numpy.full(256, 0.25, "f")
    out, out2 = numpy.zeros(256, "f"), numpy.zeros(256, "f")
    stereo = numpy.full((2, 1024), 1e-3, "f")
    assert (tiny * 1)[0] != 0
    lost = []
    for name, call in {calls!r}:
        exec(call)
        if (tiny * 1)[0] == 0 and not lost:
            lost.append(name)  # the first call that left the mode changed
    print("RESULT " + json.dumps(lost))
"""


@pytest.mark.parametrize("which", ["flushing", "3BandEQ"])
def test_every_call_into_a_plugin_leaves_the_callers_mode(fixtures_dir, tmp_path, which):
    path = str(fixtures_dir / "flushing.so") if which == "flushing" else DPF_EQ
    assert Path(path).is_file(), f"{path} is not installed"
    log = tmp_path / "recorder.log"
    lost = child_result(textwrap.dedent(SCRIPT).format(path=path, preset=str(tmp_path / "p.fxp"), calls=CALLS),
                        env={"SONDREL_RECORDER_LOG": str(log)}, timeout=120)
    assert lost == []
    if which == "flushing":
        # The fixture's mode stood while the host called into it from inside its own call.
        kept = [e["kept"] for e in Recording(log).entries("flush")]
        assert kept and set(kept) == {1}, kept
