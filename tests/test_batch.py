"""Pickled plug-ins and render_batch: a VstPlugin pickles as what rebuilds it and
the copy sounds as the original does; a batch of jobs through worker processes
(or a Dask cluster) gives what a serial run gives, a crash or a hang costs only
its own job, and no process is left running."""

import math
import os
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import uuid
from pathlib import Path

import numpy as np
import pytest
import soundfile

import sondrel
from conftest import child_env, child_result, inherit_sanitizer, scaled
from sound_files import encode, tones

AMSYNTH = "/usr/lib/vst/amsynth_vst.so"  # a synth keeping its bank in a chunk, many programs
DRAGONFLY_HALL = "/usr/lib/lxvst/DragonflyHallReverb-vst.so"  # an effect keeping a chunk
ZAM_COMP = "/usr/lib/vst/ZamCompX2-vst.so"  # parameters only
FRAMES = 3000


def noise(seed, channels=2, frames=FRAMES):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, (channels, frames)).astype("f")


def note():
    return [(0, bytes([0x90, 60, 100])), (1500, bytes([0x80, 60, 0]))]


@pytest.fixture
def marked(monkeypatch):
    """A mark in the environment every process started from here inherits; returns
    a function listing the processes carrying it, this one left out."""
    mark = f"SONDREL_BATCH_TEST={uuid.uuid4().hex}".encode()
    key, value = mark.decode().split("=")
    monkeypatch.setenv(key, value)
    inherit_sanitizer(monkeypatch)  # worker processes inherit this environment

    def running():
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != os.getpid():
                try:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if mark in f.read().split(b"\0"):
                            with open(f"/proc/{entry}/stat") as s:
                                if s.read().rsplit(")", 1)[1].split()[0] != "Z":
                                    found.append(int(entry))
                except OSError:
                    continue
        return found

    return running


def settled(running):
    """The marked processes still there once those ending have had time to go."""
    deadline = time.monotonic() + scaled(10)
    while running() and time.monotonic() < deadline:
        time.sleep(0.1)
    return running()


# ---- pickling

def dravelin_with_program(path, **kw):
    p = sondrel.load_plugin(path, **kw)
    p.set_program(3)
    p.set_param(0, 0.3)
    p.set_param(5, 0.9)
    return p


def amsynth(**kw):
    p = sondrel.load_plugin(AMSYNTH, **kw)
    p.set_program(13)  # a patch without noise that its text chunk keeps exactly
    return p


def dragonfly(**kw):
    p = sondrel.load_plugin(DRAGONFLY_HALL, **kw)
    p.set_param(1, 0.25)
    return p


def zam(**kw):
    p = sondrel.load_plugin(ZAM_COMP, **kw)
    p.set_param(2, 0.7)
    return p


# name -> (make(dravelin_path, **keywords), input, process keywords)
PLUGINS = {
    "params_programs": (lambda d, **kw: dravelin_with_program(str(d), **kw), noise(1), {}),
    "params_only": (lambda d, **kw: zam(**kw), noise(2), {}),
    "chunk_effect": (lambda d, **kw: dragonfly(**kw), noise(3), {"tail": 0.2}),
}


@pytest.mark.parametrize("isolated", [False, True], ids=["in_process", "isolated"])
@pytest.mark.parametrize("name", PLUGINS)
def test_a_pickled_plugin_sounds_as_the_original(dravelin_path, name, isolated):
    make, audio, options = PLUGINS[name]
    keywords = {"isolated": True, "timeout": scaled(10), "process_timeout": scaled(10)} if isolated else {}
    original = make(dravelin_path, **keywords)
    copy = pickle.loads(pickle.dumps(original))
    assert type(copy) is sondrel.VstPlugin and copy.name() == original.name()
    assert copy.get_state() == original.get_state()
    _, (_, _, rebuilt_with, program, *_) = copy.__reduce__()
    assert rebuilt_with == {"isolated": False} if not isolated else {"isolated": True, **{
        k: float(v) for k, v in keywords.items() if k != "isolated"}}
    assert program == original.__reduce__()[1][3]
    np.testing.assert_array_equal(copy.process(audio, **options), original.process(audio, **options))


def test_own_rate_block_size_and_limits_travel_and_the_copy_sounds_the_same(dravelin_path, fixtures_dir):
    limit = scaled(10)  # read once: it follows the machine's load, which moves meanwhile
    original = dravelin_with_program(str(dravelin_path), isolated=True, timeout=limit,
                                     process_timeout=limit, samplerate=48000, block_size=96)
    copy = pickle.loads(pickle.dumps(original))
    assert copy.__reduce__()[1][2] == {"isolated": True, "timeout": float(limit),
                                       "process_timeout": float(limit), "samplerate": 48000.0,
                                       "block_size": 96}
    np.testing.assert_array_equal(copy.process(noise(4)), original.process(noise(4)))
    # A chunk plug-in's program survives beside its bank.
    chunky = sondrel.load_plugin(str(fixtures_dir / "chunky.so"))
    chunky.set_program(2)
    chunky.set_param(1, 0.75)
    again = pickle.loads(pickle.dumps(chunky))
    assert again.__reduce__()[1][3] == 2 and again.get_param(1) == 0.75 and again.get_state() == chunky.get_state()
    # A real synth's bank and program (amsynth shares tables between instances in a
    # process, so two of its instances may differ in the last bits: its state is compared).
    synth = amsynth()
    copy = pickle.loads(pickle.dumps(synth))
    assert copy.__reduce__()[1][3] == 13 and copy.get_state() == synth.get_state()
    assert np.abs(copy.process(np.zeros((0, FRAMES), "f"), midi=note())).max() > 0.01


def test_a_subclass_comes_back_as_itself_with_its_attributes(dravelin_path):
    copy = pickle.loads(pickle.dumps(Tagged(dll=str(dravelin_path))))
    assert type(copy) is Tagged and copy.tag == "mine"
    np.testing.assert_array_equal(copy.process(noise(5)), sondrel.VstPlugin(dll=str(dravelin_path)).process(noise(5)))


class Tagged(sondrel.VstPlugin):
    def __init__(self, dll):
        super().__init__(dll=dll)
        self.tag = "mine"


@pytest.mark.parametrize("isolated", [False, True], ids=["in_process", "isolated"])
def test_a_plugin_whose_file_is_missing_where_it_is_unpickled_raises_with_the_path(dravelin_path, tmp_path, isolated):
    moved = tmp_path / "Moved.so"
    shutil.copy(dravelin_path, moved)
    (tmp_path / "plugin.pickle").write_bytes(pickle.dumps(sondrel.load_plugin(str(moved), isolated=isolated)))
    moved.unlink()
    # Unpickled in another process, as on another machine: this one still has the library mapped.
    got = child_result(textwrap.dedent(f"""
        import json, pickle, sondrel
        try:
            pickle.loads(open({str(tmp_path / "plugin.pickle")!r}, "rb").read())
        except sondrel.PluginLoadError as e:
            print("RESULT " + json.dumps(str(e)))
    """))
    assert str(moved) in got and "No such file or directory" in got, got


class Tampered:
    """Pickles as the (function, arguments) given: a pickle edited on its way."""

    def __init__(self, reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


@pytest.mark.parametrize("isolated", [False, True], ids=["in_process", "isolated"])
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 1e39])
def test_a_pickle_with_a_value_no_parameter_takes_is_refused_before_anything_loads(fixtures_dir, recording, isolated,
                                                                                  value):
    # chunky keeps its state in a chunk, so its pickle carries every value beside it.
    rebuild, args = sondrel.load_plugin(str(fixtures_dir / "chunky.so"), isolated=isolated).__reduce__()
    values = list(args[5])
    values[2] = value
    tampered = pickle.dumps(Tampered((rebuild, args[:5] + (values,))))
    recording.skip_past()
    with pytest.raises(ValueError) as caught:
        pickle.loads(tampered)
    assert str(caught.value) == f"_rebuild_plugin: the value of parameter 2 is {value!r}, not a finite 32-bit number"
    assert recording.lines() == []  # not even loaded
    values[2] = 0.25
    again = pickle.loads(pickle.dumps(Tampered((rebuild, args[:5] + (values,)))))
    assert [again.get_param(i) for i in range(4)] == values


def test_a_plugin_not_loaded_cannot_be_pickled(tmp_path, fixtures_dir):
    never = sondrel.VstPlugin(dll=str(tmp_path / "none.so"))
    crashed = sondrel.load_plugin(str(fixtures_dir / "faulty_process_segv.so"), isolated=True)
    with pytest.raises(Exception, match="plug-in process ended"):
        crashed.process(noise(6))
    for plugin in (never, crashed):
        with pytest.raises(TypeError, match=r"cannot pickle a VstPlugin with no plug-in loaded \("):
            pickle.dumps(plugin)


def test_reset_leaves_a_plugin_sounding_as_freshly_loaded(dravelin_path):
    # Its oscillators start where a freshly loaded one's do, whatever it played
    # before and whatever the silence reset listens to did to them.
    for program in range(sondrel.load_plugin(str(dravelin_path)).num_programs()):
        fresh, used = (sondrel.load_plugin(str(dravelin_path)) for _ in range(2))
        for p in (fresh, used):
            p.set_program(program)
            p.set_param(5, 0.8)  # the LFO bends the carrier's frequency
        used.process(noise(program))
        assert used.reset() == "restarted"
        np.testing.assert_array_equal(used.process(noise(7)), fresh.process(noise(7)), err_msg=f"program {program}")


# ---- render_batch

def serial(processor, source):
    """What a job gives run here, in order, on a freshly unpickled copy of its
    processor (loaded in this process), reading a source file as a worker does."""
    copy = pickle.loads(pickle.dumps(processor))
    if isinstance(source, (str, Path)):
        source = np.ascontiguousarray(soundfile.read(source, dtype="float32", always_2d=True)[0].T)
    for link in copy if isinstance(copy, list) else [copy]:
        source = link.process(source)
    return source


@pytest.fixture
def batch(dravelin_path, fixtures_dir, tmp_path):
    """64 jobs through Dravelin, ZamCompX2 and both in a row (as a list and as a
    Chain), from arrays and sox-made files, some written to WAV and FLAC files;
    one job's plug-in crashes, one hangs. Returns (jobs, expected results, the
    crash's and the hang's messages as the plug-ins give them here, isolated)."""
    drav = dravelin_with_program(str(dravelin_path))
    comp = zam()
    pair = [sondrel.load_plugin(str(dravelin_path)), zam()]
    chain = sondrel.Chain([sondrel.load_plugin(str(dravelin_path)), zam()])
    crash = sondrel.load_plugin(str(fixtures_dir / "faulty_process_segv.so"))
    hang = sondrel.load_plugin(str(fixtures_dir / "faulty_process_hang.so"), isolated=True,
                               timeout=scaled(10), process_timeout=scaled(1))
    files = [encode(tones(FRAMES, 44100, 2) * (0.3 + 0.1 * i), tmp_path / f"in{i}.wav", 44100, 2) for i in range(3)]
    jobs, expected = [], []
    for i in range(64):
        processor = [drav, comp, pair, chain][i % 4]
        source = files[i % 3] if i % 5 == 0 else noise(100 + i)
        output = tmp_path / f"out{i}.{'wav' if i % 2 else 'flac'}" if i % 7 == 3 else None
        if i == 20:
            processor = crash
        elif i == 41:
            processor = hang
        jobs.append(sondrel.Job(processor, source, None, output) if i % 2 else (processor, source, {}, output))
        expected.append(None if i in (20, 41) else serial(processor, source))
    messages = []
    for faulty, error in ((crash, sondrel.PluginCrashedError), (hang, sondrel.PluginTimeoutError)):
        rebuilt = pickle.loads(pickle.dumps(faulty))
        rebuilt = sondrel.load_plugin(rebuilt.name(), isolated=True, timeout=scaled(10),
                                      process_timeout=faulty.__reduce__()[1][2].get("process_timeout"))
        with pytest.raises(error) as caught:
            rebuilt.process(noise(0))
        messages.append((error.__name__, str(caught.value)))
    return jobs, expected, messages


def check_results(jobs, results, expected, messages):
    assert len(results) == 64
    errors = {i: r for i, r in enumerate(results) if isinstance(r, sondrel.JobError)}
    assert {i: (e.kind, e.message, e.index) for i, e in errors.items()} == {20: (*messages[0], 20),
                                                                             41: (*messages[1], 41)}
    for i, (job, got, want) in enumerate(zip(jobs, results, expected)):
        if i in errors:
            continue
        output = job[3]
        if output is None:
            np.testing.assert_array_equal(got, want, err_msg=f"job {i}")
            continue
        assert got == str(output) and not Path(f"{output}.partial").exists()
        data, rate = soundfile.read(output, dtype="float32", always_2d=True)
        assert rate == 44100 and data.shape == want.T.shape
        if str(output).endswith(".wav"):  # float WAV keeps every value
            np.testing.assert_array_equal(data.T, want, err_msg=f"job {i}")
        else:  # FLAC keeps 24 bits
            np.testing.assert_allclose(data.T, want, rtol=0, atol=2.0 ** -22, err_msg=f"job {i}")


def test_a_batch_gives_what_a_serial_run_gives_and_a_crash_or_hang_costs_only_its_job(batch, marked):
    jobs, expected, messages = batch
    before = set(marked())
    results = sondrel.render_batch(jobs, workers=4)
    check_results(jobs, results, expected, messages)
    left = settled(lambda: set(marked()) - before)
    assert not left, [Path(f"/proc/{p}/cmdline").read_bytes() for p in left]


def test_a_batch_on_a_dask_cluster_gives_the_same(batch, marked):
    import distributed
    jobs, expected, messages = batch
    before = set(marked())
    jobs = [(p, s, o, None if out is None else Path(str(out).replace("out", "dask"))) for p, s, o, out in jobs]
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            results = sondrel.render_batch(jobs, client=client)
    check_results(jobs, results, expected, messages)
    # The cluster started multiprocessing's resource tracker here, which stays for
    # the life of this process; nothing else may.
    tracker = b"from multiprocessing.resource_tracker import main"
    left = settled(lambda: {p for p in set(marked()) - before if tracker not in Path(f"/proc/{p}/cmdline").read_bytes()})
    assert not left, [Path(f"/proc/{p}/cmdline").read_bytes() for p in left]


def test_a_dead_worker_is_replaced_and_retries_run_on_fresh_plugins(dravelin_path, fixtures_dir, marked, capsys):
    drav = sondrel.load_plugin(str(dravelin_path))
    crash = sondrel.load_plugin(str(fixtures_dir / "faulty_process_segv.so"))
    jobs = [(drav, noise(i)) for i in range(6)] + [(crash, noise(6)), (drav, noise(7, channels=3))] + \
           [(drav, noise(i)) for i in range(8, 14)]
    # In-process plug-ins: the crash takes its worker with it.
    results = sondrel.render_batch(jobs, workers=2, isolated=False, retries=1, progress=True)
    died, refused = results[6], results[7]
    assert (died.kind, died.message, died.attempts) == ("WorkerDied", "the worker process ended (signal 11, SIGSEGV)",
                                                        2)
    with pytest.raises(ValueError) as caught:
        drav.process(noise(7, channels=3))
    assert (refused.kind, refused.message, refused.attempts) == ("ValueError", str(caught.value), 2)
    for i in (*range(6), *range(8, 14)):
        np.testing.assert_array_equal(results[i], serial(drav, noise(i)), err_msg=f"job {i}")
    assert "14/14" in capsys.readouterr().err
    assert settled(marked) == []


def holding(pids, library):
    """The processes among pids that have library loaded."""
    found = []
    for p in pids:
        try:
            if library in Path(f"/proc/{p}/maps").read_text():
                found.append(p)
        except OSError:
            continue
    return found


def test_workers_that_cannot_start_end_the_batch_with_an_error(dravelin_path, monkeypatch, marked):
    """Rather than being replaced for ever."""
    monkeypatch.setenv("PYTHONHOME", "/nonexistent")  # the interpreter cannot start
    jobs = [(sondrel.load_plugin(str(dravelin_path)), noise(i)) for i in range(4)]
    with pytest.raises(RuntimeError, match=r"render_batch: \d+ worker processes in a row ended before they started "
                                           r"\(the worker process ended \(exit status 1\)\)"):
        sondrel.render_batch(jobs, workers=2)
    assert not settled(marked)


def test_ctrl_c_ends_the_batch_at_once_and_returns_what_finished(dravelin_path, fixtures_dir, marked):
    script = textwrap.dedent(f"""
        import json, numpy, sondrel
        drav = sondrel.load_plugin({str(dravelin_path)!r})
        stuck = sondrel.load_plugin({str(fixtures_dir / "faulty_process_hang.so")!r}, isolated=True,
                                    process_timeout=600)
        audio = numpy.zeros((2, 512), "f")
        results = sondrel.render_batch([(drav, audio)] * 2 + [(stuck, audio)] * 6, workers=2)
        print("RESULT " + json.dumps([type(r).__name__ for r in results]), flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], env=child_env(), stdout=subprocess.PIPE, text=True)
    # Once both workers sit in a hanging plug-in's host process, Ctrl-C.
    deadline = time.monotonic() + scaled(60)
    while time.monotonic() < deadline and child.poll() is None:
        if len(holding(marked(), "faulty_process_hang.so")) >= 3:  # the child's own and one for each worker
            break
        time.sleep(0.1)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=scaled(30))
    assert child.returncode == 0, out
    assert out.strip().splitlines()[-1] == 'RESULT ' + '["ndarray", "ndarray", ' + ", ".join(['"NoneType"'] * 6) + "]"
    assert settled(marked) == []


THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


class ThreadsSeen:
    """A processor answering with what its worker process was started with: the
    thread-count variables (0 for one unset) and how many threads it runs, numpy's
    OpenBLAS pool among them."""

    def process(self, audio, **options):
        told = [int(os.environ.get(name, "0")) for name in THREAD_VARIABLES]
        return np.array(told + [len(os.listdir("/proc/self/task"))])


# variables the caller sets -> the variables its workers see
CALLER_THREADS = [
    ({}, (1, 1, 1)),
    ({"OPENBLAS_NUM_THREADS": "4"}, (4, 1, 1)),
    ({"OMP_NUM_THREADS": "2", "MKL_NUM_THREADS": "3"}, (1, 2, 3)),
]


@pytest.mark.parametrize("caller, seen", CALLER_THREADS, ids=["unset", "openblas", "omp_mkl"])
def test_workers_start_with_one_thread_each_unless_the_caller_says(monkeypatch, marked, caller, seen):
    for name in THREAD_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    for name, value in caller.items():
        monkeypatch.setenv(name, value)
    results = sondrel.render_batch([(ThreadsSeen(), noise(i)) for i in range(4)], workers=2, isolated=False)
    for r in results:
        assert tuple(r[:3]) == seen
        threads = r[3]
        assert threads >= seen[0]  # numpy's pool took the size it was told
        if seen[0] == 1 and (os.cpu_count() or 1) > 3:
            assert threads < 3, threads  # no pool of one thread a core
    assert {name: os.environ.get(name) for name in THREAD_VARIABLES} == \
           {name: caller.get(name) for name in THREAD_VARIABLES}  # the caller's own environment as it was
    assert settled(marked) == []


@pytest.mark.parametrize("processes", [True, False], ids=["worker_processes", "worker_threads"])
def test_dask_worker_processes_take_one_thread_each_and_threads_leave_the_caller_alone(monkeypatch, marked, processes):
    # (marked: its environment reaches the workers, the sanitizer's runtime on that leg.)
    import dask
    import distributed
    for name in THREAD_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    # Without what Dask's nanny sets in the workers it starts: what the tasks do.
    with dask.config.set({"distributed.nanny.pre-spawn-environ": {}}), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=processes,
                                     dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        results = sondrel.render_batch([(ThreadsSeen(), noise(i)) for i in range(4)], client=client)
    want = (1, 1, 1) if processes else (0, 0, 0)
    assert [tuple(r[:3]) for r in results] == [want] * 4
    assert not any(name in os.environ for name in THREAD_VARIABLES)
