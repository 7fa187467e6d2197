"""VstPlugin(isolated=True) bounds what a plug-in's process can do to the
machine: everything it starts ends with it, even a daemon that left its group
and session with setsid() (tests/fixtures/faulty.cpp built with FIX_DAEMON);
the kernel ends it first when memory runs out; memory_limit caps its data, and
a plug-in that allocates without bound fails as a crash does, the limit named."""

import os
import pickle
import re
import textwrap
import time

import numpy
import pytest

import sondrel
from conftest import isolated_limits, run_python, scaled
from test_host_isolated import children, isolated

MiB = 1 << 20


def daemon_alive(pid):
    """Whether the daemon still runs: it is the leader of a session of its own,
    which a process that came to have its pid since is not."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] not in ("Z", "X") and int(fields[3]) == pid


def block(n):
    return numpy.ones(n, "f"), numpy.zeros(n, "f"), numpy.zeros(n, "f")


# fixture, what the script does with its plug-in, what it then says (None: the interpreter was killed)
DAEMONS = [
    ("daemon_none", "del plugin", "done"),
    ("daemon_process_segv", "plugin._process(*block(64))",
     "VstPlugin._process: the plug-in process ended (signal 11, SIGSEGV)"),
    ("daemon_abort", "plugin.param_name(0)", "VstPlugin.param_name: the plug-in process ended (signal 6, SIGABRT)"),
    # A block longer than the plug-in was told switches it off, where it exits.
    ("daemon_exit3", "plugin._process(*block(4096))",
     "VstPlugin._process: the plug-in process ended (exit status 3)"),
    ("daemon_process_hang", "plugin._process(*block(512))", "VstPlugin._process: did not answer within 1 s"),
    ("daemon_none", "os.kill(os.getpid(), signal.SIGKILL)", None),
]


@pytest.mark.parametrize("name, action, said", DAEMONS, ids=[f"{d[0]}-{d[1].split('(')[0]}" for d in DAEMONS])
def test_a_daemon_a_plugin_started_ends_with_it(fixtures_dir, name, action, said):
    script = textwrap.dedent(f"""
        import os, signal, numpy, sondrel
        def block(n):
            return numpy.ones(n, "f"), numpy.zeros(n, "f"), numpy.zeros(n, "f")
        plugin = sondrel.VstPlugin(dll={str(fixtures_dir / (name + ".so"))!r}, isolated=True,
                                   timeout={isolated_limits()["timeout"]}, process_timeout=1)
        try:
            {action}
            said = "done"
        except Exception as e:
            said = str(e)
        print("SAID", said, flush=True)
    """)
    # Returns once no process holds the child's standard output: the daemon kept it.
    proc = run_python(script)
    daemons = [int(line.split()[1]) for line in proc.stdout.splitlines() if line.startswith("DAEMON ")]
    told = [line[len("SAID "):] for line in proc.stdout.splitlines() if line.startswith("SAID ")]
    assert len(daemons) == 1, proc.stdout + proc.stderr
    assert told == ([said] if said else []) and proc.returncode == (0 if said else -9), proc.stderr
    # Its output closed as it died: a moment more to be gone.
    deadline = time.monotonic() + scaled(10)
    while daemon_alive(daemons[0]) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not daemon_alive(daemons[0])


def test_the_host_process_is_the_first_the_kernel_ends(fixtures_dir):
    before = children()
    plugin = isolated(fixtures_dir / "faulty_none.so")
    (host,) = children() - before
    with open(f"/proc/{host}/oom_score_adj") as f:
        assert f.read().strip() == "1000"
    del plugin


HOG_FAILED = re.compile(r"VstPlugin\._process: the plug-in process ended \(signal \d+, SIG[A-Z]+\) "
                        rf"under a memory limit of {64 * MiB} bytes")


def test_a_plugin_allocating_without_bound_fails_at_its_limit(fixtures_dir):
    hog = sondrel.load_plugin(str(fixtures_dir / "faulty_process_hog.so"), isolated=True, memory_limit=64 * MiB,
                              **isolated_limits())
    # Its copy is capped the same.
    copy = pickle.loads(pickle.dumps(hog))
    for plugin in (hog, copy):
        with pytest.raises(sondrel.PluginCrashedError) as e:
            plugin._process(*block(64))
        assert HOG_FAILED.fullmatch(str(e.value)), str(e.value)
    # The caller goes on as after any crash.
    again = isolated(fixtures_dir / "faulty_none.so", memory_limit=64 * MiB)
    _, left, right = block(64)
    again._process(numpy.ones(64, "f"), left, right)
    assert left[0] == 0.5 and right[0] == 0.5


def test_a_real_plugin_renders_the_same_under_a_memory_limit():
    path = "/usr/lib/vst/lsp-plugins/compressor-stereo.so"
    audio = numpy.random.default_rng(3).uniform(-0.5, 0.5, (2, 44100)).astype("f")
    free = isolated(path).process(audio)
    capped = isolated(path, memory_limit=64 * MiB).process(audio)
    assert numpy.array_equal(free, capped) and numpy.abs(free).max() > 0.01


# keywords beside dll, the error
REFUSED = [
    ({"isolated": True, "memory_limit": 0},
     (ValueError, "VstPlugin: memory_limit must be a number of bytes above 0 (got 0)")),
    ({"isolated": True, "memory_limit": -MiB},
     (ValueError, f"VstPlugin: memory_limit must be a number of bytes above 0 (got {-MiB})")),
    ({"isolated": True, "memory_limit": 2 ** 64},
     (ValueError, f"VstPlugin: memory_limit must be a number of bytes above 0 (got {2 ** 64})")),
    ({"isolated": True, "memory_limit": 1.5}, (TypeError, "'float' object cannot be interpreted as an integer")),
    ({"memory_limit": 64 * MiB},
     (ValueError, "VstPlugin: memory_limit caps the process of an isolated plug-in: give isolated=True too")),
]


@pytest.mark.parametrize("kwargs, error", REFUSED, ids=[repr(r[0]) for r in REFUSED])
def test_a_memory_limit_is_bytes_for_an_isolated_plugin(fixtures_dir, kwargs, error):
    before = children()
    with pytest.raises(error[0]) as e:
        sondrel.VstPlugin(dll=str(fixtures_dir / "faulty_none.so"), **kwargs)
    assert str(e.value) == error[1]
    assert children() <= before  # refused before anything started (an earlier test's host may still be going)
