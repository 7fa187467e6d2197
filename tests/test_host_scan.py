"""The plug-in scanner: sondrel-vst-host --scan and sondrel.scan, over the
fixture plug-ins (among them ones that crash, exit or hang) and over the
distribution's VST 2 folders."""

import ctypes
import json
import os
import shutil
import struct
import subprocess
import sysconfig
import textwrap
import warnings
from pathlib import Path

import pytest

import sondrel
from conftest import child_result, scaled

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


def is_bundle(folder):
    return folder.endswith(".vst3") or os.path.isfile(os.path.join(folder, "manifest.ttl"))


def plugin_files(folders, bundles=False):
    """The VST 2 files under the folders in order, and with bundles, the VST3
    and LV2 bundles among them (whose own files are not VST 2 ones)."""
    out = []
    for folder in folders:
        for d, subfolders, names in os.walk(folder, followlinks=True):
            inner = [s for s in subfolders if is_bundle(os.path.join(d, s))]
            subfolders[:] = [s for s in subfolders if s not in inner]
            out += [str(Path(d) / n) for n in names if n.endswith(".so")] + (
                [str(Path(d) / s) for s in inner] if bundles else [])
    return sorted(out)


def unique_plugin_files(folders):
    """plugin_files, each real file once: the first path to it, folder by folder."""
    seen, out = set(), []
    for folder in folders:
        for path in plugin_files([folder]):
            if os.path.realpath(path) not in seen:
                seen.add(os.path.realpath(path))
                out.append(path)
    return out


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
def fixture_findings(program, fixtures_dir, fixture_timeout):
    proc = run(program, "--scan", "--json", "--timeout", str(fixture_timeout), "--jobs", "16", str(fixtures_dir))
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


@pytest.fixture(scope="module")
def fixture_scan(fixture_findings):
    """The VST 2 fixtures' findings by file name."""
    return {Path(f["path"]).stem: f for f in fixture_findings if f["format"] == "VST2"}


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


def test_the_scan_covers_every_fixture_file_and_bundle_in_order(fixture_findings, fixtures_dir):
    paths = [f["path"] for f in fixture_findings]
    assert list(dict.fromkeys(paths)) == plugin_files([fixtures_dir], bundles=True)
    assert {f["format"] for f in fixture_findings} == {"VST2", "VST3", "LV2"}


def test_a_loaded_plugin_is_described(fixture_scan, fixtures_dir):
    assert fixture_scan["faulty_none"] == {
        "path": str(fixtures_dir / "faulty_none.so"), "format": "VST2", "verdict": "loaded", "name": "", "vendor": "",
        "product": "", "unique_id": 0x46617531, "unique_id_text": "Fau1", "version": 0, "vst_version": 2400,
        "category": 0, "category_name": "unknown", "inputs": 2, "outputs": 2, "params": 2, "programs": 1,
        "latency": 0, "synth": False, "midi": False, "param_names": ["Gain", "Other"]}
    synth = fixture_scan["synth24"]
    assert (synth["synth"], synth["inputs"], synth["outputs"]) == (True, 1, 2)
    assert fixture_scan["recorder"]["param_names"] == ["param0", "param1", "param2", "param3"]
    assert (fixture_scan["delay221"]["latency"], fixture_scan["echo"]["latency"]) == (221, 30)


@pytest.fixture(scope="module")
def debian_scan():
    return sondrel.scan(DEBIAN_FOLDERS, jobs=os.cpu_count(), timeout=scaled(10))


def test_every_distribution_plugin_file_gets_a_verdict(debian_scan):
    # Folders linked from both (IEM's) are probed once.
    files = sorted(unique_plugin_files(DEBIAN_FOLDERS))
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


def test_a_file_named_that_is_not_a_regular_file_is_refused(program, tmp_path):
    pipe = tmp_path / "pipe.so"
    os.mkfifo(pipe)
    proc = run(program, "--scan", "--json", "--timeout", str(scaled(10)), str(pipe), "/dev/null", str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    found = [(f["path"], f["verdict"], f["message"]) for f in map(json.loads, proc.stdout.splitlines())]
    loader = "Plugin DLL could not be loaded"
    assert found == [(str(pipe), "refused", f"{loader}: {pipe} is a named pipe (FIFO), not a regular file"),
                     ("/dev/null", "refused", f"{loader}: /dev/null is a character device, not a regular file")]


@pytest.mark.parametrize("paths", [[], (), iter([])])
def test_python_scan_of_no_paths_finds_nothing_quietly(capfd, paths):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found = sondrel.scan(paths)
    assert found == [] and type(found) is list
    assert capfd.readouterr() == ("", "")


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


# ---- a folder of the worst files: every file one verdict, the scan never ends early

BROKE = "the plug-in process broke the protocol"
ELF = "Plugin DLL could not be loaded: an ELF file for another machine ({}; this one is 64-bit little-endian, machine 62)"

# file in the folder (made from a fixture), verdict, message
WORST = [
    ("hostile_shrink", "loaded", None),
    ("hostile_forge_area", "crashed", f"{BROKE} (its shared area of {4 * (4096 + 256 * 1024)} bytes is beyond the file)"),
    ("hostile_forge_size", "crashed", f"{BROKE} (its reply of {2 * (4096 + 256 * 1024)} bytes is beyond the shared area)"),
    ("hostile_forge_grown", "crashed", f"{BROKE} (its shared area of {64 << 20} bytes is more than its reply needs)"),
    ("hostile_forge_load", "crashed", f"{BROKE} (it tells of a block size of 2147483647, more than the 512 asked)"),
    ("hostile_claim_params", "refused", "the plug-in claims 2147483647 parameters, at most 1000000"),
    ("hostile_many_params", "timed out", "did not finish within {limit} s"),
    ("hostile_grow_params", "crashed", f"{BROKE} (it claims 2147483647 parameters, at most 1000000)"),
    ("hostile_io_process", "loaded", None),
    ("hostile_io_blocksize", "loaded", None),
    ("faulty_process_segv", "crashed", "the plug-in process ended (signal 11, SIGSEGV)"),
    ("faulty_none", "loaded", None),
    ("other_machine", "refused", ELF.format("64-bit little-endian, machine 183")),
    ("other_class", "refused", ELF.format("32-bit little-endian, machine 62")),
]


@pytest.fixture(scope="module")
def worst_folder(fixtures_dir, tmp_path_factory):
    """The fixtures of WORST in one folder, with links that lead round in a circle and back to it."""
    folder = tmp_path_factory.mktemp("worst")
    for name, _, _ in WORST:
        source = fixtures_dir / f"{'recorder' if name.startswith('other_') else name}.so"
        data = bytearray(source.read_bytes())
        if name == "other_machine":
            data[18:20] = (183).to_bytes(2, "little")  # e_machine: AArch64
        if name == "other_class":
            data[4] = 1  # EI_CLASS: 32-bit
        (folder / f"{name}.so").write_bytes(bytes(data))
    (folder / "loop").symlink_to(folder)
    (folder / "sub").mkdir()
    (folder / "sub" / "back").symlink_to(folder)
    (folder / "sub" / "again.so").symlink_to(folder / "faulty_none.so")
    return folder


def test_a_folder_of_the_worst_files_gives_each_one_verdict(program, worst_folder):
    limit = scaled(1)
    proc = run(program, "--scan", "--json", "--timeout", str(limit), "--jobs", "8", str(worst_folder))
    assert proc.returncode == 0, proc.stderr
    found = [json.loads(line) for line in proc.stdout.splitlines()]
    # Each real file once, by the first path to it; nothing through the links.
    assert [f["path"] for f in found] == sorted(str(worst_folder / f"{name}.so") for name, _, _ in WORST)
    by_name = {Path(f["path"]).stem: f for f in found}
    for name, verdict, message in WORST:
        expected = message and message.format(limit=limit)
        assert (name, by_name[name]["verdict"], by_name[name].get("message")) == (name, verdict, expected)
    assert sondrel.scan(worst_folder, jobs=8, timeout=limit) == found


def test_python_scan_keeps_the_findings_of_a_scanner_that_ends_early(fixtures_dir, tmp_path):
    # A host program that reports one finding, then is killed mid-line.
    module = sondrel.__file__
    (tmp_path / os.path.basename(module)).symlink_to(module)
    for libs in Path(module).parent.glob("*.libs"):
        (tmp_path / libs.name).symlink_to(libs)
    program = tmp_path / "sondrel-vst-host"
    program.write_text('#!/bin/sh\necho \'{"path": "/a.so", "verdict": "loaded"}\'\n'
                       'printf \'{"path": "/b.s\'\nkill -KILL $$\n')
    program.chmod(0o755)
    script = textwrap.dedent(f"""
        import json, sys, warnings
        sys.path.insert(0, {str(tmp_path)!r})
        import sondrel
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            found = sondrel.scan({str(fixtures_dir)!r})
        print("RESULT", json.dumps([found, [(w.category.__name__, str(w.message)) for w in caught]]))
    """)
    found, warned = child_result(script)
    assert found == [{"path": "/a.so", "verdict": "loaded"}]
    assert warned == [["RuntimeWarning",
                       "scan: sondrel-vst-host ended with status -9; the 1 findings it made are returned"]]


class OpenedFiles:
    """The names of the files opened in a folder, in the order of their opens,
    as the kernel reports them (inotify, through libc)."""

    IN_OPEN = 0x20

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert self.libc.inotify_add_watch(self.fd, os.fsencode(folder), self.IN_OPEN) >= 0

    def names(self):
        data = b""
        while True:
            try:
                chunk = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                break
            data += chunk
        os.close(self.fd)
        names, pos = [], 0
        while pos < len(data):
            _, _, _, length = struct.unpack_from("iIII", data, pos)
            names.append(data[pos + 16:pos + 16 + length].rstrip(b"\0").decode())
            pos += 16 + length
        return names


def test_the_biggest_files_are_probed_first_and_reported_in_file_order(program, fixtures_dir, tmp_path):
    # Copies of one plug-in, made bigger by bytes after its end (the loader
    # ignores them); one worker, so the probes run one after another.
    padding = {"a.so": 0, "b.so": 300_000, "c.so": 100_000, "d.so": 100_000, "e.so": 200_000}
    image = (fixtures_dir / "faulty_none.so").read_bytes()
    for name, extra in padding.items():
        (tmp_path / name).write_bytes(image + bytes(extra))
    opened = OpenedFiles(tmp_path)
    proc = run(program, "--scan", "--json", "--jobs", "1", str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    found = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [Path(f["path"]).name for f in found] == sorted(padding)
    assert {f["verdict"] for f in found} == {"loaded"}
    # Each file's last open is its probe's (anything that reads the files
    # before probing them comes first).
    last = {name: i for i, name in enumerate(opened.names()) if name}  # "" is the folder itself
    assert sorted(last, key=last.get) == ["b.so", "e.so", "c.so", "d.so", "a.so"]


def test_probes_close_their_plugins_at_once(program, fixtures_dir, tmp_path):
    # Copies of a plug-in whose close returns only once another copy has begun
    # closing: probes that close one at a time would hold it to the limit.
    meet, folder = tmp_path / "meet", tmp_path / "plugins"
    meet.mkdir()
    folder.mkdir()
    for name in ("a.so", "b.so", "c.so"):
        shutil.copy(fixtures_dir / "faulty_close_meet.so", folder / name)
    proc = subprocess.run([program, "--scan", "--json", "--jobs", "3", "--timeout", str(scaled(10)), str(folder)],
                          capture_output=True, text=True, timeout=scaled(300),
                          env=dict(os.environ, FIX_MEET_DIR=str(meet)))
    assert proc.returncode == 0, proc.stderr
    found = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [(Path(f["path"]).name, f["verdict"]) for f in found] == [("a.so", "loaded"), ("b.so", "loaded"),
                                                                      ("c.so", "loaded")]
    assert len(list(meet.iterdir())) == 3


# ---- VST3 and LV2 bundles: one finding per plug-in of a bundle

FIXTURE_LV2 = "sondrel-fixtures.lv2"


def fixture_lv2_uris(fixtures_dir):
    manifest = (fixtures_dir / FIXTURE_LV2 / "manifest.ttl").read_text()
    return sorted(line.strip("<>\t ") for line in manifest.splitlines() if line.startswith("<urn:"))


@pytest.fixture(scope="module")
def bundle_scan(fixtures_dir):
    return sondrel.scan(["/usr/lib/vst3", "/usr/lib/lv2/ZamCompX2.lv2", fixtures_dir / "Notes.vst3",
                         fixtures_dir / FIXTURE_LV2], jobs=os.cpu_count(), timeout=scaled(10))


# bundle, what the finding of the plug-in holds
BUNDLE_FINDINGS = [
    ("/usr/lib/vst3/ZamCompX2.vst3", {"format": "VST3", "verdict": "loaded", "name": "ZamCompX2",
                                      "vendor": "Damien Zammit", "inputs": 2, "outputs": 2, "params": 11}),
    ("/usr/lib/lv2/ZamCompX2.lv2", {"format": "LV2", "verdict": "loaded", "name": "ZamCompX2",
                                    "uri": "urn:zamaudio:ZamCompX2", "vendor": "Damien Zammit"}),
    ("Notes.vst3", {"format": "VST3", "verdict": "loaded", "name": "Notes", "vendor": "Fixtures"}),
    ("Notes.vst3", {"format": "VST3", "verdict": "loaded", "name": "Notes Twin", "vendor": "Fixtures"}),
    (FIXTURE_LV2, {"format": "LV2", "verdict": "loaded", "uri": "urn:sondrel:fixture:worker-gain"}),
    (FIXTURE_LV2, {"format": "LV2", "verdict": "refused", "uri": "urn:sondrel:fixture:absent-feature",
                   "message": "the LV2 plug-in urn:sondrel:fixture:absent-feature requires the feature "
                              "http://lv2plug.in/ns/ext/data-access, which this host does not offer"}),
]


def bundle_path(fixtures_dir, bundle):
    return bundle if bundle.startswith("/") else str(fixtures_dir / bundle)


@pytest.mark.parametrize("bundle, expected", BUNDLE_FINDINGS, ids=[str(i) for i in range(len(BUNDLE_FINDINGS))])
def test_bundle_plugins_are_found_and_described(bundle_scan, fixtures_dir, bundle, expected):
    found = [f for f in bundle_scan if f["path"] == bundle_path(fixtures_dir, bundle)
             and all(f.get(k) == v for k, v in expected.items())]
    assert len(found) == 1, [f for f in bundle_scan if f["path"] == bundle_path(fixtures_dir, bundle)]
    if expected["verdict"] == "loaded":
        vst2_keys = set(next(iter(sondrel.scan(fixtures_dir / "faulty_none.so"))))
        picks = {"class_id"} if expected["format"] == "VST3" else {"uri"}
        assert set(found[0]) == vst2_keys | picks
        assert len(found[0]["param_names"]) == found[0]["params"]


def test_every_bundle_plugin_has_one_finding(bundle_scan, fixtures_dir):
    assert sorted(f["uri"] for f in bundle_scan if f["path"] == str(fixtures_dir / FIXTURE_LV2)) == \
        fixture_lv2_uris(fixtures_dir)
    vst3 = [f for f in bundle_scan if f["format"] == "VST3"]
    assert {f["path"] for f in vst3} >= {str(p) for p in Path("/usr/lib/vst3").glob("*.vst3")}
    # Each class of a bundle once.
    assert len({(f["path"], f["class_id"]) for f in vst3}) == len(vst3)


def load_value(finding):
    """How load_plugin takes what a finding names: a VST3 bundle and its class,
    an installed LV2 plug-in by its URI, one in a bundle folder by both."""
    if finding["format"] == "VST3":
        return (finding["path"],), {"name": finding["name"]}
    if finding["path"].startswith("/usr/lib/lv2/"):
        return (finding["uri"],), {}
    return (finding["path"],), {"uri": finding["uri"]}


@pytest.mark.parametrize("bundle, expected", [c for c in BUNDLE_FINDINGS if c[1]["verdict"] == "loaded"])
def test_a_finding_loads_with_load_plugin(bundle_scan, fixtures_dir, bundle, expected):
    found = next(f for f in bundle_scan if f["path"] == bundle_path(fixtures_dir, bundle)
                 and all(f.get(k) == v for k, v in expected.items()))
    args, kwargs = load_value(found)
    plugin = sondrel.load_plugin(*args, **kwargs)
    info = plugin.info()
    assert (info["format"], info["name"], plugin.num_params()) == (found["format"], found["name"], found["params"])


# bundle made in a folder, verdict, message
BROKEN_BUNDLES = [
    ("empty.vst3", "refused", "VST3 bundle has no library for this platform"),
    ("faulty_factory_segv.vst3", "crashed", "the plug-in process ended (signal 11, SIGSEGV)"),
    ("faulty_factory_hang.vst3", "timed out", "did not answer within {limit} s"),
    ("missing.lv2", "refused", "the LV2 plug-in urn:sondrel:test:missing-binary could not be instantiated"),
]


def test_a_broken_bundle_gives_a_finding_of_its_own(fixtures_dir, tmp_path):
    for name, _, _ in BROKEN_BUNDLES:
        if name.startswith("faulty_"):
            shutil.copytree(fixtures_dir / name, tmp_path / name)
    (tmp_path / "empty.vst3").mkdir()
    # A bundle that declares no plug-in (one that only describes an extension) has no finding.
    for name, manifest in [("empty.lv2", ""), ("missing.lv2", "<urn:sondrel:test:missing-binary> a lv2:Plugin ;"
                                                              " lv2:binary <missing.so> .\n")]:
        (tmp_path / name).mkdir()
        (tmp_path / name / "manifest.ttl").write_text("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n" + manifest)
    shutil.copy(fixtures_dir / "faulty_none.so", tmp_path / "faulty_none.so")
    limit = scaled(1)
    found = sondrel.scan(tmp_path, jobs=4, timeout=limit)
    by_path = {f["path"]: f for f in found}
    assert sorted(by_path) == sorted(str(tmp_path / n) for n in [b[0] for b in BROKEN_BUNDLES] + ["faulty_none.so"])
    assert len(found) == len(by_path)
    for name, verdict, message in BROKEN_BUNDLES:
        f = by_path[str(tmp_path / name)]
        assert (f["verdict"], f["message"]) == (verdict, message.format(limit=limit, path=tmp_path / name))
    assert by_path[str(tmp_path / "faulty_factory_segv.vst3")]["signal"] == 11
    assert by_path[str(tmp_path / "faulty_none.so")]["verdict"] == "loaded"
