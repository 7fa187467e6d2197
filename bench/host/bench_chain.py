"""Cost of a chain of plug-ins pulled one block at a time: sondrel chains of 1, 2, 4
and 8 VstPlugin links against pedalboard chains of the same length, in the same run.

    pip install pedalboard   # into the environment you bench in; sondrel never needs it
    PYTHONPATH=build/<name>/python python3 bench/host/bench_chain.py --dravelin build/<name>/vst/Dravelin.so

Both sides make one Python call per block: `last._grabdata(block)` on a sondrel
chain fed by an AudioLoop, `board(block, ...)` on a pedalboard.Pedalboard fed by
slices of a stereo array. Rows:

- zam: ZamCompX2 as VST 2 (sondrel) and as VST3 (pedalboard); Debian ships both
  builds, with bit-identical output at the same settings.
- zam bypassed: the same sondrel chain with every link switched off
  (set_enable(0)), against the pedalboard ZamCompX2 chain.
- dravelin: Dravelin (sondrel) against pedalboard's own Gain.

Prints microseconds per block on each side (the best run) and their ratio
(pedalboard time / sondrel time, the median over pairs of runs made side by
side: above 1 means sondrel is faster), then the added cost of one more link,
(time at 8 links - time at 1 link) / 7.
"""

import argparse
import os
import statistics
import tempfile
import time
import wave
from pathlib import Path

# numpy's BLAS threads would spin beside the timed loops, which use no BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy  # noqa: E402
import pedalboard  # noqa: E402

import sondrel  # noqa: E402

RATE = 44100
ZAM_VST2 = "/usr/lib/vst/ZamCompX2-vst.so"
ZAM_VST3 = "/usr/lib/vst3/ZamCompX2.vst3"
LINKS = (1, 2, 4, 8)
BLOCKS = (64, 512, 4096)
VALUES = 1 << 18  # the loop's length, a multiple of every block: no short blocks


def sine(values):
    t = numpy.arange(values)
    return (0.5 * numpy.sin(2 * numpy.pi * 440 * t / RATE)).astype("f")


def write_wav(path, values):
    pcm = (values * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def timed(steps, blocks, runs):
    """Per step: the best time per call over runs of blocks calls, in microseconds;
    and the median over runs of steps[1]'s time / steps[0]'s. The steps take turns
    run by run (in either order), so each pair of runs sees the same machine load."""
    for step in steps:  # warm up
        for _ in range(max(blocks // 10, 1)):
            step()
    times = [[] for _ in steps]
    for run in range(runs):
        order = range(len(steps)) if run % 2 == 0 else reversed(range(len(steps)))
        for i in order:
            start = time.perf_counter()
            for _ in range(blocks):
                steps[i]()
            times[i].append((time.perf_counter() - start) / blocks * 1e6)
    return [min(t) for t in times], statistics.median(b / a for a, b in zip(*times))


def sondrel_step(path, links, enabled, block, wav):
    loop = sondrel.AudioLoop(audiosnippet=sondrel.AudioSnippet(filename=str(wav)), loops=-1)
    source = loop
    for _ in range(links):
        plugin = sondrel.VstPlugin(dll=path)
        plugin.set_enable(enabled)
        plugin.setinput(source)
        source = plugin
    return lambda: source._grabdata(block)


def pedalboard_step(make, links, block):
    board = pedalboard.Pedalboard([make() for _ in range(links)])
    data = numpy.stack([sine(VALUES)] * 2)
    at = [0]

    def step():
        x = data[:, at[0]:at[0] + block]
        at[0] = (at[0] + block) % VALUES
        board(x, RATE, buffer_size=block, reset=False)

    return step


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dravelin", type=Path, default=Path("build/dev/vst/Dravelin.so"))
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--values", type=int, default=1 << 16, help="values per timed run")
    args = parser.parse_args()
    rows = [
        ("zam", ZAM_VST2, 1, lambda: pedalboard.load_plugin(ZAM_VST3)),
        ("zam bypassed", ZAM_VST2, 0, lambda: pedalboard.load_plugin(ZAM_VST3)),
        ("dravelin", str(args.dravelin), 1, lambda: pedalboard.Gain(gain_db=-3.0)),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "sine.wav"
        write_wav(wav, sine(VALUES))
        print(f"{args.runs} runs of {args.values} values a side; us per block, best run; "
              f"ratio = pedalboard / sondrel, median of runs side by side (above 1: sondrel faster)")
        print(f"{'chain':<13} {'block':>5} {'links':>5} {'sondrel':>9} {'pedalboard':>10} {'ratio':>6}")
        for name, path, enabled, make in rows:
            for block in BLOCKS:
                blocks = max(args.values // block, 20)
                ours, theirs = {}, {}
                for links in LINKS:
                    (ours[links], theirs[links]), ratio = timed(
                        [sondrel_step(path, links, enabled, block, wav), pedalboard_step(make, links, block)],
                        blocks, args.runs)
                    print(f"{name:<13} {block:>5} {links:>5} {ours[links]:>9.2f} {theirs[links]:>10.2f} "
                          f"{ratio:>6.2f}", flush=True)
                print(f"{name:<13} {block:>5} one more link: sondrel {(ours[8] - ours[1]) / 7:.2f} us, "
                      f"pedalboard {(theirs[8] - theirs[1]) / 7:.2f} us", flush=True)


if __name__ == "__main__":
    main()
