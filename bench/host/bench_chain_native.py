"""Cost of sondrel.Chain, which renders its links natively piece by piece: the
added cost of one more link at 512 frames, and eight active Dravelins against
the same eight pulled through the pull chain, in the same run; pedalboard's
added cost of one more link beside them.

    python3 -m venv build/bench-chain && build/bench-chain/bin/pip install numpy pedalboard
    PYTHONPATH=build/<name>/python build/bench-chain/bin/python bench/host/bench_chain_native.py \\
        --build build/<name>

Rows (microseconds per 512-frame block of stereo, the best of the runs):

- pass-through: Chains of 1 and 8 links that leave the sound as it is, so a
  link costs what the chain spends on it and little more: the gain fixture at
  1 (0 dB, as pedalboard's Gain below), and Dravelin at depth 0 (which still
  computes its carrier). A
  Chain renders a bypassed link all the same (process() always runs the
  plug-in), so these stand for bypassed links. Each as one process() of a
  recording (pieces of 512) and as one process() call per 512-frame block.
  One more link: (time at 8 - time at 1) / 7.
- pedalboard: its own Gain(0 dB) in boards of 1 and 8, one call per block
  and one call over the recording with buffer_size=512 (pedalboard hosts VST3
  and AU, not our VST 2 plug-ins: it has no Gain of ours to run).
- dravelin x8: eight Dravelins at their defaults through a Chain (a recording,
  and a call per block) against the same eight pulled through the pull chain
  (AudioLoop -> 8 VstPlugin links, _grabdata(512) per block; the plug-ins
  render both channels there too). Ratio = pull chain / Chain: above 1 means
  the Chain is faster.
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

# numpy's BLAS threads would spin beside the timed loops, which use no BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy  # noqa: E402
import pedalboard  # noqa: E402

import sondrel  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_chain import RATE, sine, write_wav  # noqa: E402

BLOCK = 512
DEPTH = 1  # Dravelin's depth parameter


def best_per_block(step, blocks_per_step, runs):
    """The best time of one step over runs, in microseconds per block."""
    step()  # warm up
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        step()
        times.append((time.perf_counter() - start) / blocks_per_step * 1e6)
    return min(times)


def paired(steps, blocks_per_step, runs):
    """Per step: the best time per block; and the median over runs of
    steps[1]'s time / steps[0]'s, the steps taking turns run by run."""
    for step in steps:
        step()
    times = [[] for _ in steps]
    for run in range(runs):
        for i in (range(len(steps)) if run % 2 == 0 else reversed(range(len(steps)))):
            start = time.perf_counter()
            steps[i]()
            times[i].append((time.perf_counter() - start) / blocks_per_step * 1e6)
    return [min(t) for t in times], statistics.median(b / a for a, b in zip(*times))


def plugins(path, n, depth=None):
    out = [sondrel.VstPlugin(dll=path) for _ in range(n)]
    for p in out:
        if depth is not None:
            p.set_param(DEPTH, depth)
    return out


def chain_steps(path, n, recording, depth=None):
    """(a process() of the recording, a process() per block) through a Chain of n."""
    chain = sondrel.Chain(plugins(path, n, depth))
    blocks = [numpy.ascontiguousarray(recording[:, i:i + BLOCK]) for i in range(0, recording.shape[1], BLOCK)]

    def whole():
        chain.process(recording)

    def per_block():
        for b in blocks:
            chain.process(b)

    return whole, per_block


def pull_step(path, n, wav, frames):
    loop = sondrel.AudioLoop(audiosnippet=sondrel.AudioSnippet(filename=str(wav)), loops=-1)
    source = loop
    for p in plugins(path, n):
        p.setinput(source)
        source = p

    def step():
        for _ in range(frames // BLOCK):
            source._grabdata(BLOCK)

    return step


def pedalboard_steps(n, recording):
    board = pedalboard.Pedalboard([pedalboard.Gain(gain_db=0.0) for _ in range(n)])
    blocks = [numpy.ascontiguousarray(recording[:, i:i + BLOCK]) for i in range(0, recording.shape[1], BLOCK)]

    def whole():
        board(recording, RATE, buffer_size=BLOCK, reset=False)

    def per_block():
        for b in blocks:
            board(b, RATE, buffer_size=BLOCK, reset=False)

    return whole, per_block


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=Path("build/dev"))
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--blocks", type=int, default=256, help="512-frame blocks per timed run")
    parser.add_argument("--link-runs", type=int, default=400,
                        help="runs of each pass-through row (short: a best of many is steady on a busy machine)")
    args = parser.parse_args()
    frames = args.blocks * BLOCK
    recording = numpy.stack([sine(frames), sine(frames)])
    dravelin = str(args.build / "vst" / "Dravelin.so")
    gain = str(args.build / "fixtures" / "gain.so")
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; runs of {args.blocks} blocks of "
          f"{BLOCK} frames, stereo ({args.link_runs} a pass-through row, {args.runs} a Dravelin pair); "
          f"us per block, best run")
    try:
        pedalboard.load_plugin(dravelin)
        print("pedalboard loads Dravelin.so")
    except Exception as e:  # noqa: BLE001 (what it says is the point)
        print(f"pedalboard cannot load our VST 2 plug-ins ({type(e).__name__}: {str(e).splitlines()[0]})")

    print(f"\n{'links':<28} {'form':<10} {'1 link':>8} {'8 links':>8} {'one more':>9}")
    rows = [("gain fixture (0 dB)", lambda n: chain_steps(gain, n, recording)),
            ("Dravelin depth 0", lambda n: chain_steps(dravelin, n, recording, depth=0.0)),
            ("pedalboard Gain(0 dB)", lambda n: pedalboard_steps(n, recording))]
    for name, make in rows:
        one, eight = make(1), make(8)
        for form, i in (("recording", 0), ("per block", 1)):
            t1 = best_per_block(one[i], args.blocks, args.link_runs)
            t8 = best_per_block(eight[i], args.blocks, args.link_runs)
            print(f"{name:<28} {form:<10} {t1:>8.2f} {t8:>8.2f} {(t8 - t1) / 7:>9.3f}", flush=True)

    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "sine.wav"
        write_wav(wav, sine(frames))
        whole, per_block = chain_steps(dravelin, 8, recording)
        pull = pull_step(dravelin, 8, wav, frames)
        print(f"\n{'8 active Dravelins':<28} {'Chain':>8} {'pull':>8} {'pull / Chain':>13}")
        for form, step in (("Chain.process(recording)", whole), ("Chain.process per block", per_block)):
            (ours, theirs), ratio = paired([step, pull], args.blocks, args.runs)
            print(f"{form:<28} {ours:>8.2f} {theirs:>8.2f} {ratio:>13.2f}", flush=True)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
