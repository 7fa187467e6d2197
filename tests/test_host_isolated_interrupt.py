"""Ctrl-C while an isolated plug-in loads, or while a state, a preset or a
chunk goes to or from it: KeyboardInterrupt comes at once, not after the
plug-in's timeout. An interrupted load leaves nothing running; a loaded
plug-in stays usable, its next call waiting for the request it was busy with."""

import inspect
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import sondrel
from conftest import child_env, scaled
from test_host_isolated import children, processes

SLOW = 6.0  # seconds the slow_chunk fixture takes to give or take its chunk

# The child's helpers: its own child processes, and Ctrl-C caught around a call.
PRELUDE = "import os\n" + inspect.getsource(processes) + inspect.getsource(children) + textwrap.dedent("""
    import json, time, numpy, sondrel
    def interrupted(call):
        print("READY", flush=True)
        start = time.monotonic()
        try:
            call()
            return "returned", time.monotonic() - start
        except KeyboardInterrupt:
            return "KeyboardInterrupt", time.monotonic() - start
""")


def interrupt(script):
    """Runs the child in a session of its own, sends its group SIGINT (as a
    terminal's Ctrl-C does) half a second after it says READY; its result."""
    with subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(script)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=child_env(), start_new_session=True) as proc:
        try:
            assert proc.stdout.readline() == "READY\n", proc.stderr.read()
            time.sleep(0.5)
            os.killpg(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=scaled(120))
        finally:
            proc.kill()
    lines = [line for line in out.splitlines() if line.startswith("RESULT ")]
    assert proc.returncode == 0 and lines, f"child failed ({proc.returncode}):\n{out}\n{err[-4000:]}"
    return json.loads(lines[-1][len("RESULT "):])


# how the load is called (on `plugin`, made bare, and `path`), what the object says after
LOADS = [
    ("plugin.__init__(dll=path, isolated=True, timeout=600)",
     "VstPlugin.num_inputs: no plug-in loaded (the load was interrupted)"),
    ("sondrel.load_plugin(path, isolated=True, timeout=600)", "VstPlugin.num_inputs: no plug-in loaded"),
]


@pytest.mark.parametrize("load, after", LOADS, ids=["constructor", "load_plugin"])
def test_ctrl_c_ends_an_isolated_load_and_its_process(fixtures_dir, load, after):
    # The plug-in's entry never returns; the load may take ten minutes.
    said = interrupt(f"""
        fds = len(os.listdir("/proc/self/fd"))
        path = {str(fixtures_dir / "faulty_load_hang.so")!r}
        plugin = sondrel.VstPlugin.__new__(sondrel.VstPlugin)
        got, took = interrupted(lambda: {load})
        try:
            plugin.num_inputs()
        except Exception as e:
            after = str(e)
        print("RESULT", json.dumps([got, took, after, sorted(children()), len(os.listdir("/proc/self/fd")) - fds]))
    """)
    got, took, said_after, left, fds = said
    assert got == "KeyboardInterrupt"  # load_plugin too: not a PluginLoadError
    assert took < 60  # not the load's ten minutes
    assert said_after == after
    assert (left, fds) == ([], 0)


# method, how its argument is made from a state the fixture's twin gave in-process
STATE_CALLS = [
    ("get_state", "()"),
    ("set_state", "(state,)"),
    ("save_preset", "(str(tmp / 'saved.fxp'),)"),
    ("load_preset", "(str(tmp / 'given.fxp'),)"),
]


@pytest.mark.parametrize("method, args", STATE_CALLS, ids=[c[0] for c in STATE_CALLS])
def test_ctrl_c_ends_a_state_call_and_leaves_the_plugin_usable(fixtures_dir, tmp_path, method, args):
    said = interrupt(f"""
        import pathlib
        tmp = pathlib.Path({str(tmp_path)!r})
        # The same plug-in without the slow chunk, in-process: a state and a preset whose second value is 0.75.
        twin = sondrel.VstPlugin(dll={str(fixtures_dir / "faulty_none.so")!r})
        twin.set_param(1, 0.75)
        state = twin.get_state()
        twin.save_preset(str(tmp / "given.fxp"))
        plugin = sondrel.VstPlugin(dll={str(fixtures_dir / "faulty_slow_chunk.so")!r}, isolated=True,
                                   timeout=600, process_timeout=600)
        got, took = interrupted(lambda: plugin.{method}{args})
        # The request it was busy with is finished first, then the calls go on.
        after = plugin.get_param(1)
        a = numpy.zeros(512, "f")
        plugin._process(numpy.ones(512, "f"), a, numpy.zeros(512, "f"))
        print("RESULT", json.dumps([got, took, after, float(a[0]), (tmp / "saved.fxp").exists(), len(children())]))
    """)
    got, took, after, block, saved, hosts = said
    assert got == "KeyboardInterrupt"
    assert took < SLOW / 2  # the chunk call had not ended
    # The chunk being set when the signal came was set (the request in flight is finished); no preset was written.
    assert after == (0.75 if method in ("set_state", "load_preset") else 0.25)
    assert (block, saved, hosts) == (0.5, False, 1)

