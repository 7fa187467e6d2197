"""Speed of VstPlugin.process on a whole recording: 60 s of stereo at 48 kHz
through ZamCompX2 (VST 2), and through a chain of eight plug-ins, at the
instance's default block size (512 frames), beside pedalboard at its default
(8192 frames) and DawDreamer at 512 running the same plug-ins' VST3 builds on
the same audio, in the same run; then 1, 2, 4 and 8 instances, each on its own
thread with its own copy of the audio.

pedalboard and DawDreamer are for this benchmark only; give them an environment
of their own:

    python3 -m venv build/bench-venv && build/bench-venv/bin/pip install numpy pedalboard dawdreamer
    PYTHONPATH=build/dev/python build/bench-venv/bin/python bench/host/bench_process.py

Prints seconds of audio per second of wall time, the ratio of ours to each peer
(at least 1.0: smaller blocks must not make us slower than peers running large
ones) and the thread scaling (3.5x on four threads).
"""

import argparse
import threading
import time

import numpy

import sondrel

RATE = 48000
VST2 = "/usr/lib/vst/{}-vst.so"
VST3 = "/usr/lib/vst3/{}.vst3"
ONE = "ZamCompX2"
# Eight stereo plug-ins from the same package, each with a VST3 build: dynamics,
# as in a mastering chain (its convolution reverbs would measure only themselves).
CHAIN = ["ZamGateX2", "ZamCompX2", "ZaMultiCompX2", "ZaMaximX2"] * 2
DAWDREAMER_BLOCK = 512
TARGETS = {"peer": 1.0, 4: 3.5}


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


class Ours:
    def __init__(self, names):
        self.plugins = [sondrel.VstPlugin(dll=VST2.format(n), samplerate=RATE) for n in names]

    def __call__(self, audio):
        for p in self.plugins:
            audio = p.process(audio)
        return audio


class Pedalboard:
    def __init__(self, names):
        import pedalboard  # installed in the benchmark's environment only
        self.board = pedalboard.Pedalboard([pedalboard.load_plugin(VST3.format(n)) for n in names])

    def __call__(self, audio):
        return self.board(audio, RATE)


class DawDreamer:
    def __init__(self, names, seconds):
        import dawdreamer  # installed in the benchmark's environment only
        self.seconds = seconds
        self.engine = dawdreamer.RenderEngine(RATE, DAWDREAMER_BLOCK)
        self.playback = self.engine.make_playback_processor("audio", numpy.zeros((2, 1), "f"))
        self.plugins = [self.engine.make_plugin_processor(f"p{i}", VST3.format(n)) for i, n in enumerate(names)]
        graph = [(self.playback, [])]
        for i, p in enumerate(self.plugins):
            graph.append((p, ["audio" if i == 0 else f"p{i - 1}"]))
        self.engine.load_graph(graph)

    def __call__(self, audio):
        self.playback.set_data(audio)
        self.engine.render(self.seconds)
        return self.engine.get_audio()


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


def compare(title, names, audio, seconds, runs):
    """Our speed against each peer's on the same plug-ins, taking turns so that
    all see the same machine load; each the best of its runs."""
    hosts = {"sondrel": Ours(names), "pedalboard": Pedalboard(names), "DawDreamer": DawDreamer(names, seconds)}
    outputs = {k: h(audio) for k, h in hosts.items()}
    frames = audio.shape[1]
    best = {k: float("inf") for k in hosts}
    for _ in range(runs):
        for k, h in hosts.items():
            best[k] = min(best[k], timed(lambda: h(audio)))
    print(f"{title}, best of {runs}")
    for k in ("pedalboard", "DawDreamer"):
        difference = numpy.abs(outputs["sondrel"] - outputs[k][:, :frames]).max()
        print(f"  largest difference from {k}: {difference:.2e}")
    print(f"  {'case':<30} {'audio s / s':>12} {'ratio':>7} {'target':>7}")
    speed = {k: seconds / v for k, v in best.items()}
    for k in ("pedalboard", "DawDreamer"):
        block = 8192 if k == "pedalboard" else DAWDREAMER_BLOCK
        print(f"  {'%s VST3, blocks of %d' % (k, block):<30} {speed[k]:>12.0f} {1.0:>7.2f}")
    for k in ("pedalboard", "DawDreamer"):
        ratio = speed["sondrel"] / speed[k]
        verdict = "met" if ratio >= TARGETS["peer"] else "NOT met"
        print(f"  {'sondrel, blocks of 512, to ' + k:<30} {speed['sondrel']:>12.0f} {ratio:>7.2f} "
              f"{'>= %.2f' % TARGETS['peer']:>7} {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="audio per run")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--thread-runs", type=int, default=15)
    args = parser.parse_args()

    audio = program_audio(args.seconds)
    compare(f"{args.seconds:g} s of stereo at {RATE} Hz through {ONE}", [ONE], audio, args.seconds, args.runs)
    compare(f"{args.seconds:g} s of stereo at {RATE} Hz through a chain of {len(CHAIN)}", CHAIN, audio,
            args.seconds, args.runs)

    # The thread counts take turns too; each is the best of its runs. CPU time
    # per thread staying level while wall time does not means the machine's
    # other load, not contention among the instances.
    counts = (1, 2, 4, 8)
    sets = {n: [sondrel.VstPlugin(dll=VST2.format(ONE), samplerate=RATE) for _ in range(n)] for n in counts}
    wall = {n: float("inf") for n in counts}
    cpu = {n: float("inf") for n in counts}
    for _ in range(args.thread_runs):
        for n in counts:
            w, c = on_threads(sets[n], audio)
            wall[n], cpu[n] = min(wall[n], w), min(cpu[n], c)
    print(f"{'':<30} {'':>12} {'':>7} {'':>7} {'CPU s / thread':>17}")
    one = args.seconds / wall[1]
    for n in counts:
        throughput = n * args.seconds / wall[n]
        ratio = throughput / one
        target = TARGETS.get(n)
        verdict = "" if target is None else ("met" if ratio >= target else "NOT met")
        print(f"{'sondrel, %d on %d threads' % (n, n):<30} {throughput:>12.0f} {ratio:>7.2f} "
              f"{'' if target is None else '>= %.1f' % target:>7} {cpu[n]:>8.3f} ({cpu[n] / cpu[1]:.2f}) {verdict}")


if __name__ == "__main__":
    main()
