"""Speed of VstPlugin.process on a whole recording: 60 s of stereo through
ZamCompX2 (VST 2) beside pedalboard running the same plug-in's VST3 build on the
same audio in one call, in the same run; then 1, 2, 4 and 8 instances, each on
its own thread with its own copy of the audio.

pedalboard is for this benchmark only; give it an environment of its own:

    python3 -m venv build/bench-venv && build/bench-venv/bin/pip install numpy pedalboard
    PYTHONPATH=build/bench/python build/bench-venv/bin/python bench/host/bench_process.py

Prints seconds of audio per second of wall time, ratios to the baseline, and
the targets (at least 0.95 of pedalboard on one thread, 3.5x on four threads).
"""

import argparse
import threading
import time

import numpy

import sondrel

RATE = 44100
VST2 = "/usr/lib/vst/ZamCompX2-vst.so"
VST3 = "/usr/lib/vst3/ZamCompX2.vst3"
TARGETS = {"pedalboard": 0.95, 4: 3.5}


def program_audio(seconds):
    """Stereo that makes the compressor work: two swept tones whose level swells."""
    t = numpy.arange(int(seconds * RATE)) / RATE
    swell = 0.2 + 0.8 * numpy.abs(numpy.sin(2 * numpy.pi * 0.5 * t))
    left = swell * numpy.sin(2 * numpy.pi * (110 + 40 * t) * t)
    right = swell * numpy.sin(2 * numpy.pi * (165 + 30 * t) * t)
    return numpy.stack([left, right]).astype("f")


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def on_threads(plugins, audio):
    """Wall time for every plug-in to process its own copy of the audio, all at
    once, and the CPU time the slowest thread spent."""
    copies = [audio.copy() for _ in plugins]
    cpu = [0.0] * len(plugins)

    def work(k):
        start = time.thread_time()
        plugins[k].process(copies[k])
        cpu[k] = time.thread_time() - start

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(plugins))]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start, max(cpu)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="audio per run")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--thread-runs", type=int, default=15)
    args = parser.parse_args()
    import pedalboard  # the baseline, installed in the benchmark's environment only

    audio = program_audio(args.seconds)
    ours = sondrel.VstPlugin(dll=VST2)
    theirs = pedalboard.load_plugin(VST3)
    difference = numpy.abs(ours.process(audio) - theirs(audio, RATE)).max()

    # Turn about, so both see the same machine load.
    best = {"sondrel": float("inf"), "pedalboard": float("inf")}
    for _ in range(args.runs):
        best["sondrel"] = min(best["sondrel"], timed(lambda: ours.process(audio)))
        best["pedalboard"] = min(best["pedalboard"], timed(lambda: theirs(audio, RATE)))
    print(f"{args.seconds:g} s of stereo through ZamCompX2, best of {args.runs}; "
          f"largest difference between the two outputs {difference:.2e}")
    print(f"{'case':<28} {'audio s / s':>12} {'ratio':>7} {'target':>7}")
    speed = {k: args.seconds / v for k, v in best.items()}
    print(f"{'pedalboard VST3, one call':<28} {speed['pedalboard']:>12.0f} {1.0:>7.2f} {'':>7}")
    ratio = speed["sondrel"] / speed["pedalboard"]
    print(f"{'sondrel process, one call':<28} {speed['sondrel']:>12.0f} {ratio:>7.2f} "
          f"{'>= %.2f' % TARGETS['pedalboard']:>7} {'met' if ratio >= TARGETS['pedalboard'] else 'NOT met'}")

    # The thread counts take turns too; each is the best of its runs. CPU time
    # per thread staying level while wall time does not means the machine's
    # other load, not contention among the instances.
    counts = (1, 2, 4, 8)
    sets = {n: [sondrel.VstPlugin(dll=VST2) for _ in range(n)] for n in counts}
    wall = {n: float("inf") for n in counts}
    cpu = {n: float("inf") for n in counts}
    for _ in range(args.thread_runs):
        for n in counts:
            w, c = on_threads(sets[n], audio)
            wall[n], cpu[n] = min(wall[n], w), min(cpu[n], c)
    print(f"{'':<28} {'':>12} {'':>7} {'':>7} {'CPU s / thread':>17}")
    one = args.seconds / wall[1]
    for n in counts:
        throughput = n * args.seconds / wall[n]
        ratio = throughput / one
        target = TARGETS.get(n)
        verdict = "" if target is None else ("met" if ratio >= target else "NOT met")
        print(f"{'sondrel, %d on %d threads' % (n, n):<28} {throughput:>12.0f} {ratio:>7.2f} "
              f"{'' if target is None else '>= %.1f' % target:>7} {cpu[n]:>8.3f} ({cpu[n] / cpu[1]:.2f}) {verdict}")

if __name__ == "__main__":
    main()
