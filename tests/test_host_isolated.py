"""VstPlugin(isolated=True): the plug-in runs in a host process of its own
(sondrel-vst-host). The same plug-in gives the same answers, prints, calls and
errors as in-process; a plug-in that crashes, exits or hangs ends only its own
process, and the call says so; no process or descriptor is left behind."""

import gc
import inspect
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy
import pytest

import sondrel
import test_host_real_plugins as real
from conftest import child_env, child_result, isolated_limits, isolated_options, run_python, scaled
from test_host_vstplugin import CALLS
from tracebacks import entry_names, innermost_entry


def processes():
    """Every process there is, (pid, start time) -> its parent's pid: a pid used
    again is another process."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            found[(int(entry), int(fields[19]))] = int(fields[1])
    return found


def children():
    """Processes whose parent is this one (zombies included)."""
    return {pid for (pid, _), parent in processes().items() if parent == os.getpid()}


def descendants():
    """This process's children, theirs and so on (zombies included), as processes() names them."""
    table, found, ours = processes(), set(), {os.getpid()}
    while True:
        more = {p for p, parent in table.items() if parent in ours and p not in found}
        if not more:
            return found
        found |= more
        ours |= {pid for pid, _ in more}


def descriptors():
    """This process's open descriptors, each with what it is open on."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            found.add((fd, os.readlink(f"/proc/self/fd/{fd}")))
        except OSError:
            continue  # the one listing the folder, closed again
    return found


@pytest.fixture
def nothing_left_behind():
    """Fails the test if a process it started (or one of theirs) is still there
    after it, or a descriptor it opened is still open. What was there before the
    test and ends during it is no concern of the test's."""
    gc.collect()
    there, opened = descendants(), descriptors()
    yield
    gc.collect()
    assert descendants() - there == set() and descriptors() - opened == set()


def isolated(path, **kwargs):
    """The plug-in in a host process of its own, with the time limits of this
    leg and load unless kwargs give their own."""
    return sondrel.VstPlugin(dll=str(path), isolated=True, **{**isolated_limits(), **kwargs})


def arrays(n):
    return numpy.linspace(-1, 1, n, dtype="f"), numpy.zeros(n, "f"), numpy.zeros(n, "f")


class Sine:
    def __init__(self):
        self.at = 0

    def _grabdata(self, leng):
        self.at += leng
        return numpy.sin(numpy.arange(self.at - leng, self.at) / 7).astype("f")


class Ramp:
    def _grabdata(self, leng):
        return numpy.linspace(0, 1, leng, dtype="f")


# ---- faults: the call that meets one raises, the plug-in is gone, nothing is left

SEGV = "the plug-in process ended (signal 11, SIGSEGV)"

# fixture, keywords, method and arguments that meet the fault (None: construction), failure text, its class
CRASHED, TIMEOUT = sondrel.PluginCrashedError, sondrel.PluginTimeoutError
FAULTS = [
    ("faulty_entry_segv", {}, None, SEGV, CRASHED),
    ("faulty_open_segv", {}, None, SEGV, CRASHED),
    ("faulty_load_hang", {"timeout": 0.5}, None, "did not answer within 0.5 s", TIMEOUT),
    ("faulty_process_segv", {}, ("_process", arrays(64)), SEGV, CRASHED),
    ("faulty_process_segv", {}, ("_grabdata", (64,)), SEGV, CRASHED),
    ("faulty_param_segv", {}, ("get_param", (1,)), SEGV, CRASHED),
    ("faulty_abort", {}, ("param_name", (0,)), "the plug-in process ended (signal 6, SIGABRT)", CRASHED),
    # A block longer than the plug-in was told switches it off and on around the change.
    ("faulty_exit3", {}, ("_process", arrays(4096)), "the plug-in process ended (exit status 3)", CRASHED),
    ("faulty_process_hang", {"process_timeout": 0.5}, ("_grabdata", (512,)), "did not answer within 0.5 s", TIMEOUT),
    # By default a block may take 1 s plus 100 times its duration: 512 frames at 44100 Hz.
    ("faulty_process_hang", {"process_timeout": None}, ("_process", arrays(512)), "did not answer within 2.16 s",
     TIMEOUT),
    # A render's pieces run in spans there, each processing call under its own limit.
    ("faulty_process_hang", {"process_timeout": 0.5}, ("process", (numpy.ones((2, 44100), "f"),)),
     "did not answer within 0.5 s", TIMEOUT),
    ("faulty_process_hang", {"process_timeout": None}, ("process", (numpy.ones((2, 44100), "f"),)),
     "did not answer within 2.16 s", TIMEOUT),
]


@pytest.mark.parametrize("name, kwargs, call, text, error", FAULTS,
                         ids=[f"{f[0]}-{f[2][0] if f[2] else 'load'}-{len(f[1])}" for f in FAULTS])
def test_a_fault_raises_and_leaves_no_plugin(fixtures_dir, nothing_left_behind, name, kwargs, call, text, error):
    path = fixtures_dir / f"{name}.so"
    if call is None:
        with pytest.raises(Exception) as e:
            isolated(path, **kwargs)
        method = "__init__"
        plugin = sondrel.VstPlugin.__new__(sondrel.VstPlugin)
        with pytest.raises(Exception) as e2:
            plugin.__init__(dll=str(path), isolated=True, **{**isolated_limits(), **kwargs})
        assert str(e2.value) == str(e.value) and type(e2.value) is error
    else:
        plugin = isolated(path, **kwargs)
        plugin.setinput(Ramp())
        assert plugin.num_params() == 2
        called, args = call
        with pytest.raises(Exception) as e:
            getattr(plugin, called)(*args)
        # _grabdata's processing is its call of _process, which meets the fault.
        method = "_process" if called == "_grabdata" else called
        assert f"sondrel.VstPlugin.{called}" in entry_names(e)
    # Caught as the failure it is, and as any plug-in's failure.
    assert type(e.value) is error and isinstance(e.value, sondrel.PluginError)
    assert str(e.value) == f"VstPlugin.{method}: {text}"
    assert innermost_entry(e).name == f"sondrel.VstPlugin.{method}"
    # From then on: no plug-in loaded, as after a failed load (which says why).
    with pytest.raises(Exception) as later:
        plugin.num_inputs()
    why = f" ({text})" if call is None else ""
    assert str(later.value) == f"VstPlugin.num_inputs: no plug-in loaded{why}"
    assert plugin.name() == str(path)
    del plugin


def test_a_crash_at_close_ends_quietly(fixtures_dir, nothing_left_behind):
    plugin = isolated(fixtures_dir / "faulty_close_segv.so")
    _, a, b = arrays(64)
    plugin._process(numpy.ones(64, "f"), a, b)
    assert a[0] == 0.5
    del plugin


def test_one_plugins_crash_leaves_the_others_playing(fixtures_dir, nothing_left_behind):
    good = isolated(fixtures_dir / "faulty_none.so")
    bad = isolated(fixtures_dir / "faulty_process_segv.so")
    local = sondrel.VstPlugin(dll=str(fixtures_dir / "faulty_none.so"))
    # bad feeds good: the error of the input reaches the consumer, which stays well.
    bad.setinput(Ramp())
    good.setinput(bad)
    with pytest.raises(Exception, match="VstPlugin._process: the plug-in process ended"):
        good._grabdata(32)
    good.setinput(Ramp())
    local.setinput(Ramp())
    assert numpy.array_equal(good._grabdata(32), local._grabdata(32))
    del good, bad, local


# ---- lifetimes: destroyed, collected, replaced, and at interpreter exit


def test_host_processes_end_with_their_plugins(fixtures_dir, nothing_left_behind):
    before = children()
    plugins = [isolated(fixtures_dir / "recorder.so") for _ in range(3)]
    assert len(children() - before) == 3
    # Constructing again replaces the process.
    plugins[0].__init__(dll=str(fixtures_dir / "wide.so"), isolated=True, **isolated_limits())
    assert len(children() - before) == 3 and plugins[0].num_outputs() == 6
    plugins[1].__init__(dll=str(fixtures_dir / "recorder.so"))   # now in-process
    assert len(children() - before) == 2
    # A plug-in fed by itself is only freed by the cycle collector.
    plugins[2].setinput(plugins[2])
    del plugins
    gc.collect()
    assert not children() - before  # (one of an earlier test's may end meanwhile)


@pytest.mark.parametrize("ending", ["returns", "is killed", "leaves a forked copy"])
def test_host_processes_end_with_the_interpreter(fixtures_dir, ending):
    wait = scaled(10)  # for the host processes to end
    script = textwrap.dedent(f"""
        import os, signal, time, sondrel
        plugins = [sondrel.VstPlugin(dll={str(fixtures_dir / "faulty_close_segv.so")!r}{isolated_options()})
                   for _ in range(2)]
        def parent_of(pid):
            try:
                with open(f"/proc/{{pid}}/stat") as f:
                    return int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                return None
        hosts = [p for p in os.listdir("/proc") if p.isdigit() and parent_of(p) == os.getpid()]
        print("HOSTS", *hosts, flush=True)
        if {ending == "is killed"}:
            os.kill(os.getpid(), signal.SIGKILL)
        if {ending == "leaves a forked copy"}:
            copy = os.fork()
            if copy == 0:
                # Holds copies of the links' descriptors for longer than the test waits.
                time.sleep({2 * wait + 10})
                os._exit(0)
            print("COPY", copy, flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                            env=child_env())
    out = proc.stdout.readline()
    copy = proc.stdout.readline().split()[1:] if ending == "leaves a forked copy" else []
    proc.wait(timeout=scaled(120))
    hosts = [int(p) for p in out.split()[1:]]
    assert out.startswith("HOSTS") and len(hosts) == 2, out

    def alive(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    deadline = time.monotonic() + wait
    while any(alive(p) for p in hosts) and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        assert not any(alive(p) for p in hosts)
        assert all(alive(int(p)) for p in copy)  # it still held the descriptors
    finally:
        for p in copy:
            os.kill(int(p), signal.SIGKILL)
        proc.stdout.close()


def test_a_forked_copy_leaves_the_host_process_to_its_parent(fixtures_dir, nothing_left_behind):
    plugin = isolated(fixtures_dir / "faulty_none.so")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the copy: its calls fail, its plug-in goes without ending the parent's process
        try:
            plugin.get_param(0)
            os.write(write, b"answered")
        except Exception as e:
            os.write(write, str(e).encode())
        del plugin
        gc.collect()
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        said = f.read()
    os.waitpid(pid, 0)
    assert said == "VstPlugin.get_param: the plug-in process belongs to the process this one was forked from"
    assert plugin.get_param(1) == 0.25
    del plugin


# ---- the same behaviour as in-process

SCENARIO = """
import os, numpy, sondrel
os.environ["SONDREL_RECORDER_LOG"] = {log!r}
plugin = sondrel.VstPlugin(dll={path!r}{options})
for method in ["is_vst2", "is_synth", "can_receive_midi", "can_send_midi", "num_categories",
               "can_midi_program_names", "product_string", "num_programs", "num_params",
               "num_inputs", "num_outputs"]:
    print(method, getattr(plugin, method)())
print(plugin.program_name(1, -1), plugin.param_name(2), plugin.param_label(3), plugin.param_display(0))
print(plugin.param_properties_isswitch(0), plugin.param_properties_isswitch(1))
plugin.set_param(1, 0.3)
print(plugin.get_param(1), plugin.set_program(2))
for pitch in range(60, 63):
    plugin.send_midi(1, pitch, 0, 100)
x = numpy.arange(5000, dtype="f")
a, b = numpy.zeros(5000, "f"), numpy.zeros(5000, "f")
plugin._process(x, a, b)
print(a.tobytes().hex()[:64], float(a.sum()), float(b.sum()))
try:
    plugin.param_name("x")
except Exception as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("name", ["recorder", "synth20", "wide", "mono", "longtext", "threaded"])
def test_prints_and_calls_are_those_of_in_process(fixtures_dir, tmp_path, name):
    # What the script prints, and every call the plug-in saw (its own log), both ways.
    path = str(fixtures_dir / f"{name}.so")
    runs = {}
    for options in ("", isolated_options()):
        log = tmp_path / f"log{len(runs)}"
        proc = run_python(SCENARIO.format(log=str(log), path=path, options=options))
        assert proc.returncode == 0, proc.stderr
        runs[options] = (proc.stdout, log.read_text())
    (out0, log0), (out1, log1) = runs.values()
    assert "PROGRAM NAME = " in out0
    assert ("AUDIOMASTERCANDO" in out0) == (name == "recorder")  # it asks the host at load
    assert out1 == out0
    if name == "threaded":  # its own thread's calls interleave as they happen
        log0, log1 = sorted(log0.splitlines()), sorted(log1.splitlines())
    assert log1 == log0


@pytest.mark.parametrize("method, args", CALLS + [
    ("param_name", ("x",)), ("set_param", (0,)), ("get_param", (None,)), ("_process", (1, 2, 3)),
    ("program_name", (0, 2 ** 40)), ("send_midi", (1, 60, 0, "x")), ("set_program", (1.5,)),
])
def test_results_and_errors_are_those_of_in_process(fixtures_dir, method, args):
    def outcome(plugin):
        try:
            result = getattr(plugin, method)(*[a.copy() if isinstance(a, numpy.ndarray) else a for a in args])
            return "result", repr(result)
        except Exception as e:  # noqa: BLE001 (the error is what is compared)
            return type(e).__name__, str(e), [x.name for x in traceback.extract_tb(e.__traceback__)][1:]

    path = str(fixtures_dir / "recorder.so")
    local, remote = sondrel.VstPlugin(dll=path), isolated(path)
    for plugin in (local, remote):
        plugin.setinput(Ramp())
    assert outcome(remote) == outcome(local)


@pytest.mark.parametrize("name", ["missing", "noentry", "nullentry", "badmagic", "needsdep"])
def test_refused_files_print_and_say_the_loaders_message(fixtures_dir, capfd, name):
    path = str(fixtures_dir / f"{name}.so")
    said = []
    for iso in (False, True):
        plugin = sondrel.VstPlugin(dll=path, isolated=iso, **isolated_limits())
        printed = capfd.readouterr().out
        with pytest.raises(Exception) as e:
            plugin.num_params()
        said.append((printed, str(e.value)))
    assert said[1] == said[0]
    assert said[0][0].startswith("After calling vst_plugin dll=") and "no plug-in loaded (" in said[0][1]


def test_isolated_plugins_chain_like_any_source(fixtures_dir, dravelin_path):
    def chain(iso):
        first = sondrel.VstPlugin(dll=str(dravelin_path), isolated=iso, **isolated_limits())
        second = sondrel.VstPlugin(dll=str(fixtures_dir / "faulty_none.so"), isolated=iso, **isolated_limits())
        first.setinput(Sine())
        second.setinput(first)
        first.set_param(0, 0.7)
        return numpy.concatenate([second._grabdata(n) for n in (100, 1000, 4096, 64)])

    local, remote = chain(False), chain(True)
    assert numpy.abs(local).max() > 0.1
    assert numpy.array_equal(remote, local)


@pytest.mark.parametrize("kwargs, error", [
    ({"timeout": 0}, ValueError), ({"timeout": -1.0}, ValueError), ({"timeout": float("nan")}, ValueError),
    ({"process_timeout": "soon"}, TypeError), ({"isolated": []}, None),
])
def test_time_limits_are_checked(fixtures_dir, kwargs, error):
    path = str(fixtures_dir / "recorder.so")
    if error is None:  # a false value means in-process
        assert sondrel.VstPlugin(dll=path, **kwargs).num_params() == 4
        return
    with pytest.raises(error) as e:
        sondrel.VstPlugin(dll=path, isolated=True, **kwargs)
    assert innermost_entry(e).name == "sondrel.VstPlugin.__init__"


def test_without_the_host_program_construction_says_so(fixtures_dir, tmp_path):
    # A copy of the module alone in a folder, with nothing on PATH and a bare interpreter prefix.
    module = next(p for p in [sondrel.__file__] if p)
    (tmp_path / os.path.basename(module)).symlink_to(module)
    # A wheel's module finds its bundled libraries in a folder beside it.
    for libs in Path(module).parent.glob("*.libs"):
        (tmp_path / libs.name).symlink_to(libs)
    script = textwrap.dedent(f"""
        import sys, sysconfig
        sys.path.insert(0, {str(tmp_path)!r})
        sysconfig.get_path = lambda name: {str(tmp_path)!r}
        import sondrel
        try:
            sondrel.VstPlugin(dll={str(fixtures_dir / "recorder.so")!r}, isolated=True)
        except Exception as e:
            print("RESULT", __import__("json").dumps([type(e).__name__, str(e)]))
    """)
    base, message = child_result(script, env={"PATH": str(tmp_path)})
    assert base == "PluginError"
    assert message.startswith("VstPlugin.__init__: the plug-in host program sondrel-vst-host was found neither")


# ---- the distribution's plug-ins: the same values isolated as in-process

REAL = [(Path(p).stem, real.EFFECT_SCRIPT, {"path": p, "index": i, "value": v}) for _, p, i, v in real.EFFECTS]
REAL += [(f"{Path(p).stem}-{block}", real.INSTRUMENT_SCRIPT, {"path": p, **real.instrument_values(block)})
         for _, p in real.INSTRUMENTS for block in (512, 4096)]


@pytest.mark.parametrize("name, script, values", REAL, ids=[r[0] for r in REAL])
def test_real_plugins_give_the_same_values_isolated(name, script, values):
    # The two runs side by side: one isolated plug-in at a time.
    with ThreadPoolExecutor(2) as pool:
        runs = [pool.submit(real.run_script, script, options, **values) for options in ("", isolated_options())]
        local, remote = (run.result() for run in runs)
    assert local["audio"] and remote == local


def test_no_descriptors_left_is_an_error_not_a_crash(fixtures_dir):
    script = textwrap.dedent(f"""
        import json, os, resource, sondrel
        path = {str(fixtures_dir / "recorder.so")!r}
        open_now = len(os.listdir("/proc/self/fd"))
        resource.setrlimit(resource.RLIMIT_NOFILE, (open_now, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        try:
            sondrel.VstPlugin(dll=path, isolated=True)
            said = "loaded"
        except Exception as e:
            said = str(e)
        print("RESULT", json.dumps(said))
    """)
    said = child_result(script)
    assert said.startswith("VstPlugin.__init__: the plug-in host program could not be started: ")
    assert said.endswith("Too many open files")


# ---- a host process that misbehaves toward its host: nothing of it outlives the plug-in

def group(pgid):
    """Live processes of the process group pgid."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                state, _, pgrp = f.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, ValueError):
            continue
        if int(pgrp) == pgid and state != "Z":
            found.append(int(entry))
    return found


GROUP_OF = "import os\n" + inspect.getsource(group)  # for a child interpreter


def host_of(before):
    (host,) = children() - before
    return host


# fixture, what the block gives, processes in the host's group after the block
HOSTILE = [
    ("faulty_fork_keep", "processed", 2),  # the host process and the child its plug-in forked
    ("faulty_fork_hang", "VstPlugin._process: did not answer within 1 s", 0),
    ("faulty_flood", "processed", 1),
]


@pytest.mark.parametrize("name, said, during", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_nothing_outlives_a_hostile_plugin(fixtures_dir, name, said, during):
    script = GROUP_OF + textwrap.dedent(f"""
        import gc, json, numpy, sondrel
        def children():
            return [int(p) for p in os.listdir("/proc") if p.isdigit() and os.path.exists(f"/proc/{{p}}/stat")
                    and open(f"/proc/{{p}}/stat").read().rsplit(")", 1)[1].split()[1] == str(os.getpid())]
        fds = len(os.listdir("/proc/self/fd"))
        plugin = sondrel.VstPlugin(dll={str(fixtures_dir / (name + ".so"))!r}, isolated=True, process_timeout=1)
        (host,) = children()
        try:
            plugin._process(numpy.ones(512, "f"), numpy.zeros(512, "f"), numpy.zeros(512, "f"))
            said = "processed"
        except Exception as e:
            said = str(e)
        during = len(group(host))
        del plugin
        gc.collect()
        print("RESULT", json.dumps([said, during, group(host), children(), len(os.listdir("/proc/self/fd")) - fds]),
              flush=True)
    """)
    # Returns once the child's streams are closed by every process that had them.
    assert child_result(script, timeout=120) == [said, during, [], [], 0]


def test_a_killed_interpreter_takes_the_host_and_its_children_along(fixtures_dir):
    script = GROUP_OF + textwrap.dedent(f"""
        import numpy, sondrel
        plugin = sondrel.VstPlugin(dll={str(fixtures_dir / "faulty_fork_hang.so")!r}, isolated=True,
                                   process_timeout=600)
        host = [int(p) for p in os.listdir("/proc") if p.isdigit() and os.path.exists(f"/proc/{{p}}/stat")
                and open(f"/proc/{{p}}/stat").read().rsplit(")", 1)[1].split()[1] == str(os.getpid())]
        print("HOST", *host, len(group(host[0])), flush=True)
        plugin._process(numpy.ones(512, "f"), numpy.zeros(512, "f"), numpy.zeros(512, "f"))  # hangs
    """)
    with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, env=child_env()) as proc:
        try:
            line = proc.stdout.readline().split()
            assert line[0] == b"HOST" and int(line[2]) == 2, line
            host = int(line[1])
            time.sleep(0.5)  # inside the hanging block
        finally:
            proc.kill()
        # The stream reaches its end only when no process has it open.
        assert proc.stdout.read() == b""
    deadline = time.monotonic() + 60
    while group(host) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert group(host) == []


# fixture, process_timeout, what get_param(1) gives after the interrupted block
INTERRUPTED = [
    ("faulty_slow_process", 60, 0.25),  # the block finishes in the host process: the plug-in stays
    ("faulty_process_hang", 1, "VstPlugin.get_param: did not answer within 1 s"),  # it never does: it fails
]


@pytest.mark.parametrize("name, process_timeout, after", INTERRUPTED, ids=[i[0] for i in INTERRUPTED])
def test_ctrl_c_interrupts_a_long_isolated_call(fixtures_dir, name, process_timeout, after):
    script = textwrap.dedent(f"""
        import json, os, time, numpy, sondrel
        plugin = sondrel.VstPlugin(dll={str(fixtures_dir / (name + ".so"))!r}, isolated=True,
                                   process_timeout={process_timeout})
        a, b = numpy.full(512, 7, "f"), numpy.full(512, 7, "f")
        print("READY", flush=True)
        start = time.monotonic()
        try:
            plugin._process(numpy.ones(512, "f"), a, b)
            got = "returned"
        except KeyboardInterrupt:
            got = "KeyboardInterrupt"
        took = time.monotonic() - start
        try:
            after = plugin.get_param(1)
            # A block processed after: the answer of the interrupted one is not taken for it.
            a, b = numpy.zeros(512, "f"), numpy.zeros(512, "f")
            plugin._process(numpy.ones(512, "f"), a, b)
            block = float(a[0])
        except Exception as e:
            after, block = str(e), None
        print("RESULT", json.dumps([got, took, after, block]), flush=True)
    """)
    # A session of its own, whose whole group gets the signal, as from a terminal's Ctrl-C.
    with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=child_env(),
                          start_new_session=True) as proc:
        try:
            assert proc.stdout.readline() == "READY\n"
            time.sleep(0.5)  # inside the block
            os.killpg(proc.pid, signal.SIGINT)
            out, _ = proc.communicate(timeout=120)
        finally:
            proc.kill()
    assert proc.returncode == 0, out
    got, took, said, block = json.loads(out.split("RESULT ", 1)[1])
    assert got == "KeyboardInterrupt"
    # Well before the block would have ended (6 s): the wait did not run its course.
    assert took < 3.0
    assert said == after
    assert block == (0.5 if after == 0.25 else None)


def test_other_threads_run_during_a_long_isolated_call(fixtures_dir):
    script = textwrap.dedent(f"""
        import json, os, signal, threading, time, numpy, sondrel
        plugin = sondrel.VstPlugin(dll={str(fixtures_dir / "faulty_slow_process.so")!r}, isolated=True,
                                   process_timeout=60)
        inside, seen = [False], []
        def other():
            time.sleep(0.5)
            seen.append(inside[0])
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=other).start()
        inside[0] = True
        try:
            plugin._process(numpy.ones(512, "f"), numpy.zeros(512, "f"), numpy.zeros(512, "f"))
            got = "returned"
        except KeyboardInterrupt:
            got = "KeyboardInterrupt"
        inside[0] = False
        print("RESULT", json.dumps([seen, got]), flush=True)
    """)
    # The thread ran while the block was being processed, and its signal ended the call.
    assert child_result(script) == [[True], "KeyboardInterrupt"]


def test_a_signal_handler_may_call_the_plugin_it_interrupts(fixtures_dir):
    script = textwrap.dedent(f"""
        import json, signal, numpy, sondrel
        plugin = sondrel.VstPlugin(dll={str(fixtures_dir / "faulty_slow_process.so")!r}, isolated=True,
                                   process_timeout=60)
        inside = []
        def handler(*_):
            try:
                inside.append(plugin.get_param(1))
            except RuntimeError as e:
                inside.append(str(e))
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        a = numpy.zeros(512, "f")
        plugin._process(numpy.ones(512, "f"), a, numpy.zeros(512, "f"))
        print("RESULT", json.dumps([inside, float(a[0]), plugin.get_param(1)]), flush=True)
    """)
    # Refused inside (the plug-in is busy with the block), which then ends as if never interrupted.
    assert child_result(script) == [["VstPlugin.get_param: called from inside a call of the same plug-in"], 0.5,
                                    0.25]


def test_a_plugin_outlives_the_thread_that_made_it(fixtures_dir, nothing_left_behind):
    # The host process ends with the thread that started it: never one of the caller's.
    with ThreadPoolExecutor(1) as pool:
        plugin = pool.submit(isolated, fixtures_dir / "faulty_none.so").result()
    assert plugin.get_param(1) == 0.25
    del plugin


def test_a_forked_copy_starts_host_processes_of_its_own(fixtures_dir):
    script = textwrap.dedent(f"""
        import json, os, sondrel
        path = {str(fixtures_dir / "faulty_none.so")!r}
        first = sondrel.VstPlugin(dll=path, isolated=True)
        read, write = os.pipe()
        if os.fork() == 0:
            os.write(write, str(sondrel.VstPlugin(dll=path, isolated=True).get_param(1)).encode())
            os._exit(0)
        os.close(write)
        said = os.read(read, 100).decode()
        os.wait()
        print("RESULT", json.dumps([said, first.get_param(1)]), flush=True)
    """)
    assert child_result(script) == ["0.25", 0.25]


def test_the_host_process_leaves_the_terminals_signals_to_its_parent(fixtures_dir, nothing_left_behind):
    before = children()
    plugin = isolated(fixtures_dir / "faulty_none.so")
    host = host_of(before)
    for sig in (signal.SIGINT, signal.SIGQUIT):
        os.kill(host, sig)
    assert plugin.get_param(1) == 0.25
    assert host_of(before) == host and os.getpgid(host) == host
    del plugin


def test_an_inheritable_descriptor_stays_out_of_the_host_process(fixtures_dir, nothing_left_behind):
    read, write = os.pipe()
    for fd in (read, write):
        os.set_inheritable(fd, True)
    before = children()
    plugin = isolated(fixtures_dir / "faulty_none.so")
    host = host_of(before)
    held = {int(n): os.readlink(f"/proc/{host}/fd/{n}") for n in os.listdir(f"/proc/{host}/fd")}
    # The standard streams and the link: its socket and its shared memory.
    assert sorted(held) == [0, 1, 2, 3, 4]
    assert held[3].startswith("socket:") and "sondrel-vst-host" in held[4]
    assert os.readlink(f"/proc/self/fd/{read}") not in held.values()
    del plugin
    os.close(read)
    os.close(write)
