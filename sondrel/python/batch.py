"""Many recordings through plug-ins at once: render_batch runs jobs in worker
processes on this machine, or on a Dask cluster, and gives every job's result
back in job order. A job whose plug-in crashes, hangs or raises gives a JobError
in its place; the rest of the batch goes on."""

import collections
import io
import os
import pickle
import signal
import threading
import uuid
import warnings
from typing import Any, NamedTuple, Optional

import numpy

__all__ = ["render_batch", "Job", "JobError", "Written"]

# The rate a plug-in renders at when nothing gives it one (no device in a worker).
DEFAULT_SAMPLERATE = 44100
# Output formats by extension: FLAC keeps no floats, so 24-bit is the closest.
OUTPUT_FORMATS = {".wav": ("WAV", "FLOAT"), ".flac": ("FLAC", "PCM_24")}
# Loaded processors a worker keeps, the least recently used given up first.
CACHE_SIZE = 8
# Seconds a worker is given to leave on its own before it is ended.
WORKER_EXIT_SECONDS = 5.0
# Thread pools of numerical libraries, sized by these when they start: the
# workers already run one a core, so a pool of a thread a core in each only
# spins (numpy's OpenBLAS took 1-1.5 CPU-s of each worker's start-up). Each is 1
# in a worker unless the caller's environment sets it.
ONE_THREAD_EACH = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


class Job(NamedTuple):
    """One job of render_batch: processor (a VstPlugin, a Chain, any picklable
    object with process(audio, **options), or a list or tuple of them run one
    after the other), source (an array as process() takes it, or the path of a
    sound file), options (keywords for each process() call) and output (a .wav or
    .flac path to write, or None to get the array back). A plain tuple of two to
    four of these does as well."""

    processor: Any
    source: Any
    options: Optional[dict] = None
    output: Any = None


class Written(str):
    """The path of a file render_batch wrote (a str), with the rate it was
    written at (samplerate) and how many values its encoding clipped (clipped:
    values outside -1..1 in a FLAC file's whole numbers; 0 for float WAV)."""

    def __new__(cls, path, samplerate, clipped=0):
        written = super().__new__(cls, path)
        written.samplerate = samplerate
        written.clipped = clipped
        return written

    def __reduce__(self):
        return (Written, (str(self), self.samplerate, self.clipped))


class JobError(Exception):
    """A job that failed, in its place among render_batch's results (returned,
    not raised): message says why, kind is the type of the error raised (or
    "WorkerDied" when the process running the job ended), index the job's place
    and attempts how many times it was run."""

    def __init__(self, message, kind="Exception", index=None, attempts=1):
        super().__init__(message)
        self.message = message
        self.kind = kind
        self.index = index
        self.attempts = attempts

    def __reduce__(self):
        return (JobError, (self.message, self.kind, self.index, self.attempts))

    def __repr__(self):
        return f"JobError({self.message!r}, kind={self.kind!r}, index={self.index!r}, attempts={self.attempts!r})"


# ---- what a job is

def _job_fields(job, index):
    if not isinstance(job, tuple) or not 2 <= len(job) <= 4:
        raise TypeError(f"render_batch: job {index} is not a Job or a tuple (processor, source[, options[, output]])")
    processor, source, options, output = (tuple(job) + (None, None))[:4]
    if options is not None and not isinstance(options, dict):
        raise TypeError(f"render_batch: job {index}: options must be a dict of process() keywords or None")
    if output is not None:
        output = os.fsdecode(os.fspath(output))
        if os.path.splitext(output)[1].lower() not in OUTPUT_FORMATS:
            raise ValueError(f"render_batch: job {index}: {output}: write a .wav or .flac file")
    if isinstance(source, (str, bytes, os.PathLike)):
        source = os.fspath(source)
    return processor, source, options or {}, output


def _payloads(jobs):
    """Each job as (processor's pickle, source, options, output). The pickle is
    also the key under which workers keep the loaded processor: one made once
    per object, so a batch through one chain loads it once per worker."""
    made, out, writers = {}, [], {}
    for index, job in enumerate(jobs):
        processor, source, options, output = _job_fields(job, index)
        if output is not None:
            # Two jobs writing one file would each report it written with the other's audio.
            where = os.path.realpath(output)
            if where in writers:
                raise ValueError(f"render_batch: jobs {writers[where]} and {index} both write {output}")
            writers[where] = index
        if id(processor) not in made:
            made[id(processor)] = (processor, pickle.dumps(processor, protocol=pickle.HIGHEST_PROTOCOL))
        out.append((made[id(processor)][1], source, options, output))
    return out


# ---- in a worker

class _Loader(pickle.Unpickler):
    """Unpickles a processor, loading every plug-in in it isolated when asked,
    and notes each plug-in with the state it came with."""

    def __init__(self, data, isolate):
        super().__init__(io.BytesIO(data))
        self.isolate = isolate
        self.plugins = []
        self.samplerate = None  # the first plug-in's own rate, if it had one

    def find_class(self, module, name):
        found = super().find_class(module, name)
        return self._rebuild if found is _native._rebuild_plugin else found

    def _rebuild(self, cls, path, keywords, program, state, values=None):
        if self.isolate and not keywords.get("isolated"):
            keywords = {**keywords, "isolated": True}
        plugin = _native._rebuild_plugin(cls, path, keywords, program, state, values)
        self.plugins.append((plugin, state, values))
        if self.samplerate is None:
            self.samplerate = keywords.get("samplerate")
        return plugin


class _Processors:
    """The processors a worker has loaded, by pickle. Before a job reuses one,
    each of its plug-ins is reset and given its pickled state again, so a result
    does not depend on which jobs the worker ran before; one whose job failed is
    given up, so the next job (or the retry) gets freshly loaded plug-ins."""

    def __init__(self, isolate):
        self.isolate = isolate
        self.loaded = collections.OrderedDict()

    def get(self, key):
        """(processor, the rate it was made to render at: its first plug-in's own, or None)."""
        entry = self.loaded.pop(key, None)
        if entry is None:
            loader = _Loader(key, self.isolate)
            entry = (loader.load(), loader.plugins, loader.samplerate)
        else:
            for plugin, state, values in entry[1]:
                plugin.reset()
                if state is not None:
                    plugin.set_state(state)
                for index, value in enumerate(values or ()):
                    if plugin.get_param(index) != value:
                        plugin.set_param(index, value)
        self.loaded[key] = entry
        while len(self.loaded) > CACHE_SIZE:
            self.loaded.popitem(last=False)
        return entry[0], entry[2]

    def forget(self, key):
        self.loaded.pop(key, None)


def _is_audio(value):
    return isinstance(value, numpy.ndarray) and value.ndim in (1, 2) and value.dtype.kind in "fiu"


def _render(processor, own_rate, source, options, output):
    """A job's result: its audio, or the Written path of its output. A file is
    rendered at its own rate, an array at the rate its options or its plug-ins
    give; Plugin and Chain links are told that rate, so a processor reused
    from a job at another rate is switched back."""
    if isinstance(source, (str, bytes)):
        audio, rate = _native.read(source)
    else:
        audio, rate = source, options.get("samplerate") or own_rate or DEFAULT_SAMPLERATE
    for link in processor if isinstance(processor, (list, tuple)) else (processor,):
        told = {"samplerate": rate} if isinstance(link, (_native.Plugin, _native.Chain)) else {}
        result = link.process(audio, **{**told, **options})
        if not _is_audio(result):
            raise TypeError(f"render_batch: {type(link).__name__}.process returned {type(result).__name__}, "
                            f"not audio (a numpy array of (channels, frames) or (frames,))")
        audio = result
    if output is None:
        return audio
    kind, subtype = OUTPUT_FORMATS[os.path.splitext(output)[1].lower()]
    # sondrel.write writes under a temporary name of its own and renames it when whole.
    clipped = _native.write(output, audio, rate, subtype=subtype, format=kind)
    return Written(output, int(rate), clipped)


def _attempt(processors, key, source, options, output):
    """("ok", result) or ("error", kind, message)."""
    try:
        return ("ok", _render(*processors.get(key), source, options, output))
    except Exception as e:
        processors.forget(key)
        return ("error", type(e).__name__, str(e) or repr(e))


def _one_thread_each(environ):
    """Sets the variables of ONE_THREAD_EACH that environ lacks to 1; returns their names."""
    added = [name for name in ONE_THREAD_EACH if name not in environ]
    for name in added:
        environ[name] = "1"
    return added


def _worker_main(conn, isolate):
    # Ctrl-C is the parent's to handle: it ends the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    processors = _Processors(isolate)
    conn.send(_READY)
    while True:
        try:
            message = conn.recv()
        except (EOFError, OSError):
            return
        if message is None:
            return
        index, key, source, options, output = message
        conn.send((index, _attempt(processors, key, source, options, output)))


# ---- on this machine

# What a worker says once it has started, before its first job.
_READY = "ready"

def _death_text(process):
    code = process.exitcode
    if code is not None and code < 0:
        try:
            return f"the worker process ended (signal {-code}, {signal.Signals(-code).name})"
        except ValueError:
            return f"the worker process ended (signal {-code})"
    return f"the worker process ended (exit status {code})"


_environ_lock = threading.Lock()  # one batch at a time lends its variables to the environment


class _Pool:
    """Worker processes, each fed one job at a time through a pipe of its own, so
    that the job of a worker that dies is known and the worker replaced."""

    def __init__(self, isolate):
        import multiprocessing
        # Started afresh, not forked: this process may hold threads and plug-ins.
        self.context = multiprocessing.get_context("spawn")
        self.isolate = isolate
        self.workers = {}  # connection -> [process, index of its job or None, whether it said it started]
        # Workers that ended before they said they had started, since one last did.
        self.failed_starts = 0
        self.last_death = ""
        # Starting a worker starts multiprocessing's resource tracker too, once:
        # one this batch started ends with it, so nothing is left running.
        from multiprocessing import resource_tracker
        self.tracker = resource_tracker._resource_tracker
        self.own_tracker = getattr(self.tracker, "_fd", 0) is None and hasattr(self.tracker, "_stop")

    def start(self):
        mine, theirs = self.context.Pipe()
        process = self.context.Process(target=_worker_main, args=(theirs, self.isolate), daemon=True,
                                       name="sondrel-render-batch")
        # The worker's numpy starts its thread pool as the worker imports it,
        # before any code of ours runs there: the worker is started with the
        # variables in the environment it inherits, which is this one's, for
        # that moment.
        with _environ_lock:
            added = _one_thread_each(os.environ)
            try:
                process.start()
            finally:
                for name in added:
                    os.environ.pop(name, None)
        theirs.close()
        self.workers[mine] = [process, None, False]

    def idle(self):
        return [conn for conn, (_, index, _) in self.workers.items() if index is None]

    def busy(self):
        return sum(index is not None for _, index, _ in self.workers.values())

    def send(self, conn, index, payload):
        """False if the worker is gone (its end is found by wait())."""
        try:
            conn.send((index, *payload))
        except (BrokenPipeError, ConnectionResetError, EOFError, OSError):
            return False
        self.workers[conn][1] = index
        return True

    def wait(self):
        """[(index, outcome)] of the jobs that finished or whose worker died; a
        dead worker is removed."""
        from multiprocessing.connection import wait
        by_sentinel = {process.sentinel: conn for conn, (process, _, _) in self.workers.items()}
        ready = wait([*self.workers, *by_sentinel])
        done, dead = [], set()
        for r in ready:
            conn = by_sentinel.get(r, r)
            if conn in dead or conn not in self.workers:
                continue
            try:
                if conn.poll():
                    message = conn.recv()
                    if message == _READY:
                        self.workers[conn][2] = True
                        self.failed_starts = 0
                        continue
                    index, outcome = message
                    self.workers[conn][1] = None
                    done.append((index, outcome))
                    continue
            except (EOFError, OSError, pickle.UnpicklingError):
                pass  # its result was cut short: it died sending it
            if r is not conn or not self.workers[conn][0].is_alive():
                dead.add(conn)
        for conn in dead:
            process, index, started = self.workers.pop(conn)
            process.join()
            conn.close()
            if not started:
                self.failed_starts += 1
                self.last_death = _death_text(process)
            if index is not None:
                done.append((index, ("error", "WorkerDied", _death_text(process))))
        return done

    def stop(self, at_once):
        """Every worker ends: asked to when the batch is through, ended when it is
        interrupted; none is left running."""
        for conn, (process, _, _) in self.workers.items():
            if at_once:
                process.terminate()
            else:
                try:
                    conn.send(None)
                except OSError:
                    pass
        for conn, (process, _, _) in self.workers.items():
            process.join(WORKER_EXIT_SECONDS)
            if process.is_alive():
                process.kill()
                process.join()
            conn.close()
        self.workers.clear()
        if self.own_tracker:
            self.tracker._stop()


def _run_local(payloads, workers, isolate, finish, retries):
    pending = collections.deque(range(len(payloads)))
    attempts = [0] * len(payloads)
    pool = _Pool(isolate)
    interrupted = False
    try:
        for _ in range(min(workers, len(payloads))):
            pool.start()
        while pending or pool.busy():
            for conn in pool.idle():
                if not pending:
                    break
                index = pending.popleft()
                attempts[index] += 1
                if not pool.send(conn, index, payloads[index]):
                    attempts[index] -= 1
                    pending.appendleft(index)
            for index, outcome in pool.wait():
                if outcome[0] == "error" and attempts[index] <= retries:
                    pending.appendleft(index)  # on a fresh plug-in: the worker gave up the one that failed
                else:
                    finish(index, outcome, attempts[index])
            # Workers that cannot start (a broken environment) would be replaced for ever.
            if pool.failed_starts >= max(3, workers):
                raise RuntimeError(f"render_batch: {pool.failed_starts} worker processes in a row ended before "
                                   f"they started ({pool.last_death}); is the module importable there?")
            while len(pool.workers) < min(workers, len(pending) + pool.busy()):
                pool.start()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        pool.stop(at_once=interrupted)


# ---- on a Dask cluster

_in_dask_worker = threading.local()  # each worker thread keeps its own processors

# Which process this is, the same nowhere else (a pid alone may recur on another machine).
_THIS_PROCESS = uuid.uuid4().hex


def _dask_job(key, source, options, output, isolate, retries, caller):
    """Run on a Dask worker: the job, retried on fresh plug-ins; (outcome, attempts)."""
    # A worker process of its own (Dask's nanny starts one with these at 1
    # already) keeps them for what it loads and starts from now on: plug-ins'
    # OpenMP pools, isolated plug-ins' host processes. A worker thread in the
    # caller's own process leaves the caller's environment alone.
    if (_THIS_PROCESS, os.getpid()) != caller:
        _one_thread_each(os.environ)
    processors = getattr(_in_dask_worker, "processors", None)
    if processors is None or processors.isolate != isolate:
        processors = _in_dask_worker.processors = _Processors(isolate)
    for attempt in range(1, retries + 2):
        outcome = _attempt(processors, key, source, options, output)
        if outcome[0] == "ok":
            break
    return outcome, attempt


def _run_dask(client, payloads, isolate, finish, retries):
    import distributed
    caller = (_THIS_PROCESS, os.getpid())
    futures = [client.submit(_dask_job, *payload, isolate, retries, caller, pure=False) for payload in payloads]
    index_of = {future.key: i for i, future in enumerate(futures)}
    try:
        for future in distributed.as_completed(futures):
            index = index_of[future.key]
            try:
                outcome, attempts = future.result()
            except Exception as e:  # the worker running it died, more often than the cluster allows
                outcome, attempts = ("error", type(e).__name__, str(e) or repr(e)), 1
            finish(index, outcome, attempts)
    except KeyboardInterrupt:
        client.cancel(futures)


# ---- the batch

def render_batch(jobs, *, workers=None, isolated=True, progress=False, retries=0, client=None):
    """Renders every job and returns their results in job order: the output array,
    or the output path once the file is written (a Written: its samplerate, and
    the values clipped, with a RuntimeWarning for those), or a JobError (returned,
    not raised) for a job whose plug-in crashed, hung past its process_timeout or
    raised. Each job is a Job or a tuple (processor, source, options, output). A
    source file renders at its own rate, an array at its options' samplerate or
    its first plug-in's own rate (44100 Hz without either), and the output is
    written at that rate. Two jobs writing one file are refused (ValueError)
    before anything runs.

    workers: processes on this machine (default: one per core), started afresh
    (spawn); one that dies is replaced. isolated: every plug-in is loaded again
    in the worker in a host process of its own (isolated=True, with the time
    limits it was made with, or VstPlugin's own for one made in-process), so a
    crash or a hang costs only its job; isolated=False loads them as they were
    pickled (a hang in-process is not timed). retries: a failed job is run
    again that many times, on freshly loaded plug-ins. progress: a tqdm bar.
    client: a dask.distributed Client; the jobs run on its cluster instead, and
    every worker must find the plug-in files (and source files) at the same paths.
    Workers start with OPENBLAS_NUM_THREADS, OMP_NUM_THREADS and MKL_NUM_THREADS
    at 1 where the caller's environment does not set them (a Dask worker process
    sets them for what it starts and loads).

    Ctrl-C ends the workers at once and returns what had finished: the jobs that
    had not are None in the list."""
    if workers is None:
        workers = os.cpu_count() or 1
    if client is None and (not isinstance(workers, int) or workers < 1):
        raise ValueError("render_batch: workers must be a whole number of processes, 1 or more")
    if not isinstance(retries, int) or retries < 0:
        raise ValueError("render_batch: retries must be a whole number, 0 or more")
    payloads = _payloads(jobs)
    results = [None] * len(payloads)
    bar = None
    if progress:
        try:
            from tqdm import tqdm
        except ImportError as e:
            raise ImportError("render_batch: progress=True shows a tqdm bar: pip install tqdm "
                              "(or sondrel[batch])") from e
        bar = tqdm(total=len(payloads), unit="job")

    def finish(index, outcome, attempts):
        results[index] = outcome[1] if outcome[0] == "ok" else JobError(outcome[2], outcome[1], index, attempts)
        if getattr(results[index], "clipped", 0):
            warnings.warn(f"render_batch: job {index}: {results[index].clipped} values outside -1..1 were "
                          f"clipped in {results[index]}", RuntimeWarning, stacklevel=4)
        if bar is not None:
            bar.update(1)

    try:
        if client is not None:
            _run_dask(client, payloads, bool(isolated), finish, retries)
        elif payloads:
            _run_local(payloads, workers, bool(isolated), finish, retries)
    finally:
        if bar is not None:
            bar.close()
        for payload in payloads:  # no job runs now: what a killed one was writing goes
            if payload[3] is not None:
                _native._remove_partials(payload[3])
    return results
