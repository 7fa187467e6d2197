"""The plug-in scanner: sondrel-vst-host --scan and sondrel.scan, over the
fixture plug-ins (among them ones that crash, exit or hang) and over the
distribution's VST 2 folders."""

import json
import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

import sondrel
from conftest import scaled

DEBIAN_FOLDERS = ["/usr/lib/vst", "/usr/lib/lxvst"]
VERDICTS = {"loaded", "refused", "crashed", "timed out"}


@pytest.fixture(scope="module")
def program():
    """The host program the module itself would start."""
    for folder in (Path(sondrel.__file__).parent, Path(sysconfig.get_path("scripts"))):
        if (folder / "sondrel-vst-host").is_file():
            return str(folder / "sondrel-vst-host")
    found = shutil.which("sondrel-vst-host")
    assert found, "sondrel-vst-host is not installed"
    return found


def run(program, *args):
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=scaled(300))


def plugin_files(folders):
    return sorted(str(Path(d) / n) for f in folders for d, _, names in os.walk(f, followlinks=True)
                  for n in names if n.endswith(".so"))


# fixture, verdict, message (of a failure), signal
FIXTURE_VERDICTS = [
    ("faulty_none", "loaded", None, None),
    ("recorder", "loaded", None, None),
    ("noentry", "refused", "Plugin main function could not be located", None),
    ("nullentry", "refused", "Plugin could not be instantiated", None),
    ("badmagic", "refused", "Not a VST plugin", None),
    ("needsdep", "refused", "Plugin DLL could not be loaded: libsondrel_absent.so: cannot open shared object file: "
                            "No such file or directory", None),
    ("faulty_entry_segv", "crashed", "the plug-in process ended (signal 11, SIGSEGV)", 11),
    ("faulty_open_segv", "crashed", "the plug-in process ended (signal 11, SIGSEGV)", 11),
    ("faulty_process_segv", "crashed", "the plug-in process ended (signal 11, SIGSEGV)", 11),
    ("faulty_param_segv", "crashed", "the plug-in process ended (signal 11, SIGSEGV)", 11),
    ("faulty_close_segv", "crashed", "the plug-in process ended (signal 11, SIGSEGV)", 11),
    ("faulty_abort", "crashed", "the plug-in process ended (signal 6, SIGABRT)", 6),
    ("faulty_exit3", "crashed", "the plug-in process ended (exit status 3)", None),
    ("faulty_process_hang", "timed out", "did not answer within {timeout} s", None),
    ("faulty_load_hang", "timed out", "did not answer within {timeout} s", None),
]


@pytest.fixture(scope="module")
def fixture_timeout():
    """The fixture scan's time limit a plug-in: 1 s on an idle machine. The
    hanging fixtures are still cut off at it, and their message names it."""
    return scaled(1)


@pytest.fixture(scope="module")
def fixture_scan(program, fixtures_dir, fixture_timeout):
    proc = run(program, "--scan", "--json", "--timeout", str(fixture_timeout), "--jobs", "16", str(fixtures_dir))
    assert proc.returncode == 0, proc.stderr
    return {Path(f["path"]).stem: f for f in map(json.loads, proc.stdout.splitlines())}


@pytest.mark.parametrize("name, verdict, message, signal", FIXTURE_VERDICTS, ids=[f[0] for f in FIXTURE_VERDICTS])
def test_every_fixture_gets_its_verdict(fixture_scan, fixture_timeout, name, verdict, message, signal):
    found = fixture_scan[name]
    assert found["verdict"] == verdict
    if verdict == "loaded":
        assert "message" not in found
        return
    assert found["message"] == message.format(timeout=fixture_timeout)
    if verdict == "crashed":
        assert found["signal"] == signal
        assert found["exit_status"] == (3 if name == "faulty_exit3" else None)


def test_the_scan_covers_every_fixture_file_in_order(fixture_scan, fixtures_dir):
    assert list(fixture_scan) == [Path(p).stem for p in plugin_files([fixtures_dir])]


def test_a_loaded_plugin_is_described(fixture_scan, fixtures_dir):
    assert fixture_scan["faulty_none"] == {
        "path": str(fixtures_dir / "faulty_none.so"), "verdict": "loaded", "name": "", "vendor": "",
        "product": "", "unique_id": 0x46617531, "unique_id_text": "Fau1", "version": 0, "vst_version": 2400,
        "category": 0, "category_name": "unknown", "inputs": 2, "outputs": 2, "params": 2, "programs": 1,
        "synth": False, "midi": False, "param_names": ["Gain", "Other"]}
    synth = fixture_scan["synth24"]
    assert (synth["synth"], synth["inputs"], synth["outputs"]) == (True, 1, 2)
    assert fixture_scan["recorder"]["param_names"] == ["param0", "param1", "param2", "param3"]


@pytest.fixture(scope="module")
def debian_scan():
    return sondrel.scan(DEBIAN_FOLDERS, jobs=os.cpu_count(), timeout=scaled(10))


def test_every_distribution_plugin_file_gets_a_verdict(debian_scan):
    files = plugin_files(DEBIAN_FOLDERS)
    assert len(files) > 100
    assert sorted(f["path"] for f in debian_scan) == files
    assert {f["verdict"] for f in debian_scan} <= VERDICTS
    loaded = [f for f in debian_scan if f["verdict"] == "loaded"]
    assert len(loaded) > 0.9 * len(files)
    assert all(f["unique_id_text"] and len(f["param_names"]) == f["params"] for f in loaded)


@pytest.mark.parametrize("file, expected", [
    ("/usr/lib/vst/MVerb-vst.so", {"name": "MVerb", "unique_id_text": "MVrb", "params": 9, "inputs": 2,
                                   "synth": False, "category_name": "effect"}),
    ("/usr/lib/vst/Kars-vst.so", {"synth": True, "midi": True, "inputs": 0}),
    ("/usr/lib/vst/lsp-plugins/compressor-stereo.so", {"params": 35, "inputs": 2, "outputs": 2}),
])
def test_known_plugins_are_described_as_they_answer(debian_scan, file, expected):
    found = next(f for f in debian_scan if f["path"] == file)
    assert found["verdict"] == "loaded"
    assert {k: found[k] for k in expected} == expected


def test_the_table_has_a_row_per_file(program, fixtures_dir):
    files = [str(fixtures_dir / "faulty_none.so"), str(fixtures_dir / "faulty_abort.so"),
             str(fixtures_dir / "noentry.so")]
    proc = run(program, "--scan", "--timeout", str(scaled(10)), *files)
    assert proc.returncode == 0, proc.stderr
    header, *rows = proc.stdout.splitlines()
    assert header.split()[:3] == ["verdict", "id", "name"]
    assert [r.split()[0] for r in rows] == ["loaded", "crashed", "refused"]
    assert "Fau1" in rows[0] and "signal 6, SIGABRT" in rows[1] and rows[2].endswith("noentry.so")


@pytest.mark.parametrize("args", [[], ["--scan"], ["--scan", "--jobs", "0", "/usr/lib/vst"],
                                  ["--scan", "--timeout", "x", "/usr/lib/vst"], ["--scan", "--bogus", "."]])
def test_bad_command_lines_get_the_usage(program, args):
    proc = run(program, *args)
    assert proc.returncode == 2 and "usage: sondrel-vst-host --scan" in proc.stderr


def test_python_scan_takes_one_path_or_many(fixtures_dir):
    one = sondrel.scan(fixtures_dir / "faulty_none.so", timeout=scaled(10))
    many = sondrel.scan([str(fixtures_dir / "faulty_none.so"), os.fsencode(fixtures_dir / "badmagic.so")], jobs=2,
                        timeout=scaled(10))
    assert [f["verdict"] for f in one] == ["loaded"]
    assert [f["verdict"] for f in many] == ["loaded", "refused"] and many[0] == one[0]


@pytest.mark.parametrize("args, kwargs, error", [
    (("/nonexistent/folder",), {}, FileNotFoundError),
    ((5,), {}, TypeError),
    ((["/usr/lib/vst", None],), {}, TypeError),
    (("/usr/lib/vst",), {"jobs": 0}, ValueError),
    (("/usr/lib/vst",), {"timeout": -1}, ValueError),
])
def test_python_scan_refuses_bad_arguments(args, kwargs, error):
    with pytest.raises(error):
        sondrel.scan(*args, **kwargs)
