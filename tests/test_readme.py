"""The README as written: every code block in it runs (Python blocks in a child
interpreter playing on the test audio server, those that open a device once more
without one, shell blocks with bash in the clone), and its layout section names
the folders as they are. The wheel block
is run by tools/test.sh itself: it makes the environment of the wheel leg; the
Windows block's commands are those of its Windows leg."""

import fnmatch
import os
import re
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest

import sondrel
from conftest import ROOT, run_python
from readme_blocks import README, blocks, shell_block
from sound_files import run_tool

BLOCKS = blocks()
README_TEXT = README.read_text()
TEST_SH = (ROOT / "tools" / "test.sh").read_text()
PYTHON = [text for lang, text in BLOCKS if lang == "python"]
SHELL = [text for lang, text in BLOCKS if lang == "sh"]
LAYOUT = [text for lang, text in BLOCKS if lang == "" and text.startswith(".ci/")]
# The README's commands set up, build and install into .venv: they are run on
# the leg whose module under test is the one they install.
TESTS_THE_VENV = Path(sondrel.__file__).resolve().is_relative_to((ROOT / ".venv").resolve())


def test_every_block_is_one_the_tests_run():
    assert len(PYTHON) + len(SHELL) + len(LAYOUT) == len(BLOCKS) and PYTHON and SHELL and LAYOUT, \
        [lang for lang, _ in BLOCKS]


# Run before a block: a print() inside an except clause (a block that catches an
# error and prints it) is reported on standard error.
WATCHED_PRINT = """
import builtins, sys
def _watched(*args, _print=builtins.print, **kw):
    if sys.exc_info()[1] is not None:
        sys.stderr.write(f"PRINTED WHILE HANDLING {sys.exc_info()[1]!r}\\n")
    _print(*args, **kw)
builtins.print = _watched
"""


@pytest.mark.parametrize("index", range(len(PYTHON)))
def test_python_block_runs_and_what_it_plays_is_heard(server, tmp_path, index):
    code = PYTHON[index]
    if '"take.wav"' in code:  # the reader's own stereo recording
        run_tool("sox", "-n", "-r", 44100, "-c", 2, "-b", 16, tmp_path / "take.wav", "synth", 1, "sine", 440,
                 "sine", 660)
    with server.recording() as rec:
        proc = run_python(f"import os\nos.chdir({str(tmp_path)!r})\n" + WATCHED_PRINT + code, env=server.env())
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    # An error caught and printed, or one a thread reported, is a block that did
    # not do what its text says.
    assert "PRINTED WHILE HANDLING" not in proc.stderr and "Traceback" not in proc.stderr, \
        proc.stdout + proc.stderr[-3000:]
    if "device.start()" in code:
        sounding = np.count_nonzero(np.abs(rec.samples[:, 0]) > 100)
        assert sounding > 2 * 44100, f"only {sounding} frames of sound were heard"


@pytest.mark.parametrize("index", [i for i, code in enumerate(PYTHON) if "device.open()" in code])
def test_python_block_without_an_output_device_writes_what_it_would_play(server, tmp_path, index):
    proc = run_python(f"import os\nos.chdir({str(tmp_path)!r})\n" + PYTHON[index], env=server.env(server=False))
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    assert "No output device" in proc.stdout, proc.stdout
    written = tmp_path / re.search(r"wrote (\S+\.wav)", proc.stdout).group(1)
    with wave.open(str(written)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 44100)
        samples = np.frombuffer(w.readframes(w.getnframes()), "<i2")
    assert len(samples) == 3 * 44100
    sounding = np.count_nonzero(np.abs(samples) > 100)
    assert sounding > 2 * 44100, f"only {sounding} frames of sound were written"


def run_shell(script, server, **env):
    full_env = {**os.environ, **server.env(), **env}
    full_env.pop("PYTHONPATH", None)
    return subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=ROOT, env=full_env,
                          capture_output=True, text=True, timeout=600)


venv_leg = pytest.mark.skipif(not TESTS_THE_VENV, reason="run on the leg that tests the module in .venv")


@venv_leg
def test_the_two_commands_block_plays_the_demo_and_names_the_test_command(server):
    lines = shell_block("tools/demo.sh").splitlines()
    assert [l.split()[0] for l in lines] == ["tools/demo.sh", "tools/test.sh"]
    # tools/test.sh is what runs this test: CI and `make test` run it too.
    assert "exec tools/test.sh" in (ROOT / ".ci" / "run").read_text()
    assert "\ttools/test.sh" in (ROOT / "Makefile").read_text()
    with server.recording() as rec:
        proc = run_shell(lines[0], server)
    assert proc.returncode == 0 and "Done." in proc.stdout, proc.stdout + proc.stderr[-3000:]
    assert np.count_nonzero(rec.samples[:, 0]) > 44100


def test_the_wheel_block_is_what_the_wheel_leg_runs():
    block = shell_block("tools/wheel.sh")
    assert "--only-binary=:all:" in block  # nothing compiled on the way in
    assert "readme_blocks.py tools/wheel.sh" in TEST_SH


def test_the_wheel_is_named_by_a_glob_that_the_built_one_matches():
    """The tag depends on the build machine: the README names none of one machine."""
    printed = re.search(r"# ends by printing (\S+)", shell_block("tools/wheel.sh")).group(1)
    assert "-manylinux_2_*_x86_64.whl" in printed
    assert not re.search(r"manylinux_2_\d|glibc 2\.\d", README_TEXT)
    built = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "dist").glob("*.whl"))
    if os.environ.get("SONDREL_WHEEL") == "1":  # the wheel leg built it with the README's block
        assert built
    assert all(fnmatch.fnmatch(name, printed) for name in built), (built, printed)


def test_the_sound_files_the_readme_and_the_demo_write_in_the_clone_are_ignored():
    names = set(re.findall(r"[\w-]+\.wav", README_TEXT))
    assert {"dravelin-demo.wav", "tone.wav", "tone-dravelin.wav"} <= names
    proc = subprocess.run(["git", "check-ignore", "--no-index", *sorted(names)], cwd=ROOT, capture_output=True,
                          text=True)
    assert set(proc.stdout.split()) == names, proc.stdout + proc.stderr


def test_the_windows_block_is_what_the_windows_leg_runs():
    """tools/test.sh runs each of its commands, with the same arguments and a few more."""
    leg = [set(line.replace('"$ROOT/', '').replace('"', '').split())
           for line in TEST_SH.replace("\\\n", " ").splitlines()]
    for command in shell_block("cmake -S . -B build/windows").splitlines():
        words = set(command.split("#")[0].split())
        assert any(words <= line for line in leg), command


@venv_leg
def test_the_developer_block_builds_runs_tests_and_a_benchmark(server):
    proc = run_shell(shell_block("source .venv/bin/activate"), server)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    assert len(re.findall(r"^\d+ passed", proc.stdout, re.M)) == 2, proc.stdout
    assert "ratio" in proc.stdout


def test_the_layout_names_every_folder_as_it_is():
    listed = {line.split()[0].rstrip("/") for line in LAYOUT[0].splitlines()}
    tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True).stdout
    folders = {Path(p).parts[0] for p in tracked.splitlines() if len(Path(p).parts) > 1}
    assert listed == folders
    subsystems = re.search(r"^sondrel/ .*?: (.*?),", LAYOUT[0], re.M).group(1).split()
    assert {s.rstrip("/") for s in subsystems} == {p.name for p in (ROOT / "sondrel").iterdir() if p.is_dir()}


def test_the_method_written_the_new_way_is_the_one_in_the_sources():
    section = README_TEXT.split("### The three changes made most often", 1)[1].split("An isolated plug-in", 1)[0]
    shown = [line[4:].split("  #")[0].split("  //")[0].rstrip() for line in section.splitlines()
             if line.startswith("    ") and not line.lstrip().startswith("//")]
    host = ROOT / "sondrel" / "binding" / "host"
    text = (host / "plugin.pyi").read_text() + (host / "plugin.cpp").read_text()
    assert len(shown) > 8
    assert not [line for line in shown if line.strip() and line.strip() not in text], shown
