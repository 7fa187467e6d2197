"""Shared test setup: where the built plug-ins are, and how to run a snippet of
Python in a fresh interpreter (for process-wide state such as PortAudio)."""

import json
import math
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

# A test command started in the background of a script inherits SIGINT ignored, and so would every
# Python the Ctrl-C tests start (an ignored signal stays ignored across exec, and Python then installs
# no KeyboardInterrupt handler). A handler of our own is reset to the default in each child.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The fixtures every test module may ask for: the test audio server (`server`)
# and the recorder plug-ins' log (`recording`).
pytest_plugins = ["audio_server", "host_recording"]

ROOT = Path(__file__).resolve().parent.parent
# A CMake build tree configured with -DSONDREL_TESTS=ON (fixtures/, vst/, python/).
BUILD = Path(os.environ.get("SONDREL_BUILD", ROOT / "build" / "dev"))

# On the sanitizer leg the sanitizer runtime is preloaded into Python. Child
# Python processes need it too; external tools (sox, parec, pulseaudio) must not
# get it, so it is taken out of the environment they inherit.
_PRELOAD = os.environ.pop("LD_PRELOAD", None)

# How much slower than the plain build a process runs with the sanitizer
# runtime: its host programs start, load plug-ins and answer about this much later.
SANITIZER_SLOWDOWN = 4


def time_scale():
    """How many times longer than on an idle machine a test should wait for
    processes it starts: more on the sanitizer leg, and more while the machine
    has more runnable processes than cores (the highest of the load averages,
    so that a burst that began a minute ago counts at once)."""
    leg = SANITIZER_SLOWDOWN if _PRELOAD and "asan" in _PRELOAD else 1
    return leg * max(1.0, max(os.getloadavg()) / (os.cpu_count() or 1))


def scaled(seconds):
    """A time limit of `seconds` on an idle machine, as whole seconds for this
    leg and load (whole, so that a message naming it is plain to predict)."""
    return math.ceil(seconds * time_scale())


@pytest.fixture(scope="session")
def build_dir():
    assert BUILD.is_dir(), f"no build tree at {BUILD}; set SONDREL_BUILD"
    return BUILD


@pytest.fixture(scope="session")
def fixtures_dir(build_dir):
    d = build_dir / "fixtures"
    assert d.is_dir(), f"fixture plug-ins not built in {d}"
    return d


@pytest.fixture(scope="session")
def dravelin_path(build_dir):
    """The Dravelin plug-in under test: the installed one when SONDREL_DRAVELIN says so."""
    p = Path(os.environ.get("SONDREL_DRAVELIN", build_dir / "vst" / "Dravelin.so"))
    assert p.is_file(), f"Dravelin plug-in not found at {p}"
    return p


def isolated_limits():
    """The time limits of VstPlugin(isolated=True) for this leg and load, as its
    keywords: its own default to load, and time enough for any block to answer."""
    return {"timeout": scaled(10), "process_timeout": scaled(10)}


def isolated_options():
    """VstPlugin keywords that isolate a plug-in with isolated_limits(), as source
    text to follow its dll= in a child's script."""
    return "".join(f", {k}={v!r}" for k, v in {"isolated": True, **isolated_limits()}.items())


def child_env(env=None):
    """The environment of a child interpreter: the same module path (and the
    sanitizer runtime on that leg), with env's entries added."""
    out = dict(os.environ)
    out["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if _PRELOAD:
        out["LD_PRELOAD"] = _PRELOAD
    if env:
        out.update(env)
    return out


def inherit_sanitizer(monkeypatch):
    """Processes started from here with this environment (render_batch's workers)
    get the sanitizer leg's runtime, which must leave a fixture's crash to end
    its process as a SIGSEGV."""
    preload = child_env().get("LD_PRELOAD")
    if preload:
        monkeypatch.setenv("LD_PRELOAD", preload)
        monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":handle_segv=0")


def run_python(code, args=(), env=None, timeout=120):
    """Runs code in a child interpreter with the same module path and args (as
    text) in its sys.argv[1:]; returns the CompletedProcess (text mode, stdout
    and stderr captured). timeout is for an idle machine, scaled()."""
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          env=child_env(env), timeout=scaled(timeout))


def child_result(code, args=(), env=None, timeout=120):
    """Runs code in a child interpreter that prints its result as a line
    'RESULT <json>'; returns the last such result. A child that fails or
    reports nothing fails the test, with what it printed."""
    proc = run_python(code, args, env=env, timeout=timeout)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
    assert proc.returncode == 0 and lines, \
        f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr[-4000:]}"
    return json.loads(lines[-1][len("RESULT "):])
