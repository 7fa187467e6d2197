"""Throughput of render_batch: stereo files (ten seconds each unless --seconds
says otherwise; short ones weigh the workers' start-up) through a chain of three
plug-ins (ZamCompX2, ZamGateX2, ZaMaximX2 as VST 2, each job's chain a list of
VstPlugins run one after the other), with several worker counts, against a
DawDreamer multiprocessing pool doing the same work on the same plug-in files,
run beside it.

    PYTHONPATH=build/<name>/python python3 bench/bench_batch.py [--files 200] [--seconds 10] \\
        [--workers 1,4,8,15] [--peer-python /path/to/venv-with-dawdreamer/bin/python]

Prints files per second for each worker count, with plug-ins isolated (the
default) and in-process, scaling against one worker, and the ratio to the peer
at the same count; targets: the peer's throughput or better,
8 workers at least 6x one on an idle machine (the load average is printed),
isolated at least 0.9 of in-process at 14 workers.
"""

import argparse
import os
import subprocess
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import soundfile as sf

import sondrel

RATE = 44100
CHAIN = ["ZamCompX2", "ZamGateX2", "ZaMaximX2"]
VST2 = "/usr/lib/vst/{}-vst.so"

# The peer: a multiprocessing pool whose workers each load the chain once and
# render the files handed to them, writing float WAVs as render_batch does.
PEER = textwrap.dedent("""
    import multiprocessing, sys, time, json
    import numpy as np, soundfile as sf, dawdreamer as daw
    RATE, BLOCK = 44100, 512
    PATHS = json.loads(sys.argv[1])

    def start():
        global engine, chain
        engine = daw.RenderEngine(RATE, BLOCK)
        chain = [engine.make_plugin_processor(f"p{i}", p) for i, p in enumerate(PATHS)]

    def render(job):
        source, output = job
        audio = sf.read(source, dtype="float32", always_2d=True)[0].T
        engine.load_graph([(engine.make_playback_processor("in", audio), [])] +
                          [(p, ["in" if i == 0 else f"p{i - 1}"]) for i, p in enumerate(chain)])
        engine.render(audio.shape[1] / RATE)
        sf.write(output, engine.get_audio().T, RATE, subtype="FLOAT")
        return output

    if __name__ == "__main__":
        workers, jobs = int(sys.argv[2]), json.loads(sys.argv[3])
        with multiprocessing.get_context("spawn").Pool(workers, initializer=start) as pool:
            begun = time.perf_counter()
            pool.map(render, jobs, chunksize=1)
            print(time.perf_counter() - begun)
""")


def make_files(folder, count, seconds):
    rng = np.random.default_rng(1)
    paths = []
    for i in range(count):
        t = np.arange(int(RATE * seconds)) / RATE
        tone = 0.3 * np.sin(2 * np.pi * (110 + i) * t) + 0.05 * rng.standard_normal(t.size)
        path = folder / f"in{i:03}.wav"
        sf.write(path, np.stack([tone, np.roll(tone, 100)]).T.astype("f"), RATE, subtype="PCM_16")
        paths.append(path)
    return paths


def ours(paths, out, workers, isolated):
    chain = [sondrel.VstPlugin(dll=VST2.format(name)) for name in CHAIN]
    jobs = [sondrel.Job(chain, p, None, out / f"ours{i:03}.wav") for i, p in enumerate(paths)]
    begun = time.perf_counter()
    results = sondrel.render_batch(jobs, workers=workers, isolated=isolated)
    took = time.perf_counter() - begun
    failed = [r for r in results if isinstance(r, sondrel.JobError)]
    assert not failed, failed[:3]
    return took


def peer(python, paths, out, workers):
    import json
    jobs = [(str(p), str(out / f"peer{i:03}.wav")) for i, p in enumerate(paths)]
    script = out / "peer.py"  # a file: spawned workers import their functions from it
    script.write_text(PEER)
    done = subprocess.run([python, str(script), json.dumps([VST2.format(n) for n in CHAIN]), str(workers),
                           json.dumps(jobs)], capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1:] or ["failed"]
    return float(done.stdout.strip().splitlines()[-1]), None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--workers", default="1,4,8,15")
    parser.add_argument("--peer-python", default=None)
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    print(f"load average before: {os.getloadavg()}")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        paths = make_files(folder, args.files, args.seconds)
        rows = []
        for n in counts:
            took = ours(paths, folder, n, True)
            inproc = ours(paths, folder, n, False)
            theirs, why = peer(args.peer_python, paths, folder, n) if args.peer_python else (None, ["not run"])
            rows.append((n, took, inproc, theirs, why))
            for f in folder.glob("ours*.wav"):
                f.unlink()
            for f in folder.glob("peer*.wav"):
                f.unlink()
        one = rows[0][1] if rows[0][0] == 1 else None
        print(f"{args.files} files of {args.seconds:g} s stereo through {' -> '.join(CHAIN)}")
        print("isolated: every plug-in in a host process of its own (the default); in-process: isolated=False")
        print("workers  isolated files/s  scaling  in-process files/s  scaling  isolated/in-process (target 0.9)"
              "  peer files/s  isolated/peer  in-process/peer")
        one_in = rows[0][2] if rows[0][0] == 1 else None
        for n, took, inproc, theirs, why in rows:
            scaling = f"{one / took:.2f}x" if one else "-"
            scaling_in = f"{one_in / inproc:.2f}x" if one_in else "-"
            peer_rate = f"{args.files / theirs:.2f}" if theirs else f"({'; '.join(why)})"
            ratio = f"{theirs / took:.2f}" if theirs else "-"
            ratio_in = f"{theirs / inproc:.2f}" if theirs else "-"
            print(f"{n:7}  {args.files / took:16.2f}  {scaling:>7}  {args.files / inproc:18.2f}  {scaling_in:>7}  "
                  f"{inproc / took:>32.2f}  {peer_rate:>12}  {ratio:>13}  {ratio_in:>15}")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
