"""VstPlugin(isolated=True) against plug-ins that turn on the host process they
run in (tests/fixtures/faulty.cpp built with FIX_HOSTILE): the hosting process
trusts nothing that crosses the link. A plug-in that forges the link's replies
or claims counts beyond reason gets the standard failure; one that tries to
shrink the shared file or changes its channel counts gets right answers; no
process or descriptor is left behind. Also the host program's lookup and the
protocol version it must speak."""

import os
import textwrap
from pathlib import Path

import numpy
import pytest

import sondrel
from conftest import child_result, scaled
from test_host_isolated import Ramp, isolated, nothing_left_behind  # noqa: F401 (a fixture)

# The shared file starts this large (4 KiB of header, 256 KiB of data).
AREA = 4096 + 256 * 1024
BROKE = "the plug-in process broke the protocol"
LIMIT = "2147483647 parameters, at most 1000000"

# A render of two spans of stereo: a span is as many pieces of 512 as a
# stereo job's area (1 MiB) holds, in rows and out.
SPAN = (1 << 20) // (4 * 4) // 512 * 512
STEREO = numpy.ones((2, 2 * SPAN), "f")

# The call limit of the walks (the fixture answers them too slowly to finish in any).
WALK_LIMIT = scaled(1)

# fixture, keywords, method and arguments (None: construction), failure text, its class
CRASHED, TIMEOUT, REFUSED = sondrel.PluginCrashedError, sondrel.PluginTimeoutError, sondrel.PluginLoadError
HOSTILE = [
    ("hostile_forge_area", {}, ("get_param", (0,)),
     f"{BROKE} (its shared area of {4 * AREA} bytes is beyond the file)", CRASHED),
    ("hostile_forge_size", {}, ("get_param", (0,)),
     f"{BROKE} (its reply of {2 * AREA} bytes is beyond the shared area)", CRASHED),
    ("hostile_forge_grown", {}, ("get_param", (0,)),
     f"{BROKE} (its shared area of {64 << 20} bytes is more than its reply needs)", CRASHED),
    ("hostile_grow_params", {}, ("get_param", (0,)), f"{BROKE} (it claims {LIMIT})", CRASHED),
    ("hostile_claim_params", {}, None, f"the plug-in claims {LIMIT}", REFUSED),
    ("hostile_forge_load", {}, None, f"{BROKE} (it tells of a block size of 2147483647, more than the 512 asked)",
     CRASHED),
    # A render's span answered with what its stage could not have done.
    ("hostile_span_frames", {}, ("process", (STEREO,)), f"{BROKE} (it answers {SPAN + 1} frames to a span of {SPAN})",
     CRASHED),
    ("hostile_span_back", {}, ("process", (STEREO,)), f"{BROKE} (its stage went from frame 0 to -1)", CRASHED),
    ("hostile_span_phase", {}, ("process", (STEREO,)), f"{BROKE} (its stage is in an unknown phase)", CRASHED),
    ("hostile_span_rows", {}, ("process", (STEREO,)), f"{BROKE} (its output rows do not follow on from the stage's)",
     CRASHED),
    # A million parameters read one by one take longer than the call limit: the whole walk stops at it.
    ("hostile_many_params", {"timeout": WALK_LIMIT}, ("get_state", ()), f"did not finish within {WALK_LIMIT} s",
     TIMEOUT),
    ("hostile_many_params", {"timeout": WALK_LIMIT}, ("save_preset", ("{tmp}/bank.fxb",)),
     f"did not finish within {WALK_LIMIT} s", TIMEOUT),
]


@pytest.mark.parametrize("name, kwargs, call, text, error", HOSTILE,
                         ids=[f"{h[0]}-{h[2][0] if h[2] else 'load'}" for h in HOSTILE])
def test_a_hostile_plugin_gets_the_standard_failure(fixtures_dir, tmp_path, nothing_left_behind, name, kwargs, call,
                                                    text, error):
    path = fixtures_dir / f"{name}.so"
    if call is None:
        method = "__init__"
        with pytest.raises(Exception) as e:
            isolated(path, **kwargs)
        plugin = sondrel.VstPlugin.__new__(sondrel.VstPlugin)
        why = f" ({text})"
        with pytest.raises(Exception):
            plugin.__init__(dll=str(path), isolated=True, **kwargs)
    else:
        method, args = call[0], [a.format(tmp=tmp_path) if isinstance(a, str) else a for a in call[1]]
        plugin = isolated(path, **kwargs)
        with pytest.raises(Exception) as e:
            getattr(plugin, method)(*args)
        why = ""
    assert type(e.value) is error
    assert str(e.value) == f"VstPlugin.{method}: {text}"
    with pytest.raises(Exception) as later:
        plugin.num_inputs()
    assert str(later.value) == f"VstPlugin.num_inputs: no plug-in loaded{why}"
    del plugin


def test_the_shared_file_cannot_be_shrunk(fixtures_dir, nothing_left_behind):
    plugin = isolated(fixtures_dir / "hostile_shrink.so")
    # The plug-in answers 1 when both of its truncations were refused.
    assert [plugin.get_param(0), plugin.get_param(1)] == [1.0, 1.0]
    a, b = numpy.linspace(-1, 1, 4096, dtype="f"), numpy.zeros(4096, "f")
    plugin._process(a, b, numpy.zeros(4096, "f"))
    assert numpy.array_equal(b, 0.5 * a)
    del plugin


@pytest.mark.parametrize("name", ["hostile_io_process", "hostile_io_blocksize"])
def test_channel_counts_that_change_never_index_a_buffer(fixtures_dir, nothing_left_behind, name):
    plugin = isolated(fixtures_dir / f"{name}.so")
    good = isolated(fixtures_dir / "faulty_none.so")
    # Three pieces at the default block size: the counts change inside the run.
    frames = 3 * 512
    audio = numpy.stack([numpy.linspace(-1, 1, frames, dtype="f"), numpy.linspace(1, -1, frames, dtype="f")])
    seen = set()
    for _ in range(4):
        # The counts a run starts with hold for all of its pieces.
        outputs = plugin.num_outputs()
        seen.add(outputs)
        out = plugin.process(audio)
        assert out.shape == (outputs, frames)
        assert numpy.array_equal(out[:2], 0.5 * audio)
        if name == "hostile_io_blocksize":
            plugin.set_block_size(512)  # its answer changes the counts
        plugin.get_param(0)  # a call outside processing: counts changed meanwhile are taken
        assert plugin.num_outputs() in (2, 6) and plugin.num_inputs() == plugin.num_outputs()
    assert seen == {2, 6}
    plugin.setinput(Ramp())
    good.setinput(Ramp())
    for block in (64, 512, 4096, 512):
        assert numpy.array_equal(plugin._grabdata(block), good._grabdata(block))
    del plugin, good


# ---- the host program: where it is looked for, and that it is this module's

def module_alone(folder):
    """A copy of the module alone in folder (links to its file and libraries)."""
    module = sondrel.__file__
    (folder / os.path.basename(module)).symlink_to(module)
    for libs in Path(module).parent.glob("*.libs"):
        (folder / libs.name).symlink_to(libs)


def construct_in_child(folder, plugin, env, cwd=None):
    script = textwrap.dedent(f"""
        import os, sys, sysconfig
        sys.path.insert(0, {str(folder)!r})
        sysconfig.get_path = lambda name: {str(folder / "nowhere")!r}
        {f"os.chdir({str(cwd)!r})" if cwd else ""}
        import sondrel
        try:
            sondrel.VstPlugin(dll={str(plugin)!r}, isolated=True)
            print("RESULT", __import__("json").dumps("loaded"))
        except Exception as e:
            print("RESULT", __import__("json").dumps(str(e)))
    """)
    return child_result(script, env=env)


def test_a_host_program_of_another_protocol_is_refused(fixtures_dir, tmp_path):
    module_alone(tmp_path)
    (tmp_path / "sondrel-vst-host").symlink_to(fixtures_dir / "other_protocol_host")
    message = construct_in_child(tmp_path, fixtures_dir / "recorder.so", env={})
    assert message == (f"VstPlugin.__init__: the plug-in host program {tmp_path}/sondrel-vst-host is not this "
                       "module's (it answered protocol 0x53564803, this module speaks 0x53564804)")


@pytest.mark.parametrize("path_value", [".", "", "bin", ":"])
def test_relative_path_entries_are_never_searched(fixtures_dir, tmp_path, path_value):
    module = tmp_path / "module"
    module.mkdir()
    module_alone(module)
    # A program of that name in the current folder and in a relative one below it.
    cwd = tmp_path / "cwd"
    (cwd / "bin").mkdir(parents=True)
    marker = tmp_path / "ran"
    for folder in (cwd, cwd / "bin"):
        program = folder / "sondrel-vst-host"
        program.write_text(f"#!/bin/sh\ntouch {marker}\n")
        program.chmod(0o755)
    message = construct_in_child(module, fixtures_dir / "recorder.so", env={"PATH": path_value}, cwd=cwd)
    assert message.startswith("VstPlugin.__init__: the plug-in host program sondrel-vst-host was found neither")
    assert not marker.exists()
