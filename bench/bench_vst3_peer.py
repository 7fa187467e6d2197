"""The VST3 format against pedalboard on the same bundle, ZamCompX2.vst3.

Runs the native half (bench_vst3, built with the benchmarks) for our figures:
the host's own cost per block at 64 frames, 60 s of stereo at blocks of 512
and 4096 and the host's share of it, each beside a bare call of the plug-in's
IAudioProcessor::process in the same run; the time to make an instance after
the first and the memory of 50 more. Then times pedalboard doing the same
(its process with buffer_size, its load_plugin) and prints both with their
ratios and the targets. pedalboard has no bare call to set beside it: its
host share is reckoned against the bare times of the native half, which
runs the same plug-in code on the same audio.

pedalboard is for this benchmark only; give it an environment of its own:

    python3 -m venv build/bench-venv && build/bench-venv/bin/pip install numpy pedalboard
    build/bench-venv/bin/python bench/bench_vst3_peer.py --build build/dev
"""

import argparse
import os
import subprocess
import time

import numpy

RATE = 48000
BUNDLE = "/usr/lib/vst3/ZamCompX2.vst3"
VST2 = "/usr/lib/vst/ZamCompX2-vst.so"
INSTANCES = 50
SMALL_BLOCK = 64
BLOCKS = (512, 4096)
GOALS = {"render": "<= 1.00 of peer, host <= 1 %", "block64": "<= 40 ns", "construct": "<= 1 ms",
         "memory": "<= 10 MiB"}


def program_audio(seconds):
    """Stereo that makes the compressor work: two swept tones whose level swells
    (the native half makes the same)."""
    t = numpy.arange(int(seconds * RATE)) / RATE
    swell = 0.2 + 0.8 * numpy.abs(numpy.sin(2 * numpy.pi * 0.5 * t))
    left = swell * numpy.sin(2 * numpy.pi * (110 + 40 * t) * t)
    right = swell * numpy.sin(2 * numpy.pi * (165 + 30 * t) * t)
    return numpy.stack([left, right]).astype("f")


def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE") / (1024 * 1024)


def native(build, seconds, rounds):
    """bench_vst3's lines as {format: {figure: value or {name: value}}}."""
    program = os.path.join(build, "bench", "host", "bench_vst3")
    out = subprocess.run([program, BUNDLE, VST2, "--seconds", str(seconds), "--rounds", str(rounds)],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        words = line.split()
        if len(words) == 3:
            figures.setdefault(words[0], {})[words[1]] = float(words[2])
        elif len(words) > 3:
            figures.setdefault(words[0], {})[words[1]] = {k: float(v) for k, v in zip(words[2::2], words[3::2])}
    return figures


def peer(audio, rounds):
    """pedalboard's figures: best seconds per block size, construct ms (median), memory MiB."""
    import pedalboard  # installed in the benchmark's environment only

    first = pedalboard.load_plugin(BUNDLE)
    before = rss_mib()
    kept, took = [], []
    for _ in range(INSTANCES):
        start = time.perf_counter()
        kept.append(pedalboard.load_plugin(BUNDLE))
        took.append((time.perf_counter() - start) * 1e3)
    memory = rss_mib() - before
    kept.clear()
    took.sort()

    best = {}
    for block in (SMALL_BLOCK,) + BLOCKS:
        times = []
        for _ in range(rounds + 1):  # the first warms up
            start = time.perf_counter()
            first.process(audio, RATE, buffer_size=block)
            times.append(time.perf_counter() - start)
        best[block] = min(times[1:])
    return best, took[len(took) // 2], memory


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/dev", help="the build tree holding bench/host/bench_vst3")
    parser.add_argument("--seconds", type=float, default=60.0, help="audio per render")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    ours = native(args.build, args.seconds, args.rounds)
    audio = program_audio(args.seconds)
    frames = audio.shape[1]
    pb, pb_construct, pb_memory = peer(audio, args.rounds)

    v3, v2 = ours["vst3"], ours["vst2"]
    # The plug-in's own time per 64-frame block, from the bare calls.
    bare64 = v3["block64"]["bare_s"] / v3["block64"]["blocks"]
    pb_blocks64 = frames // SMALL_BLOCK
    pb_host64 = (pb[SMALL_BLOCK] / pb_blocks64 - bare64) * 1e9

    rows = []
    for block in BLOCKS:
        r = v3[f"render{block}"]
        share = 100 * r["host_share"]
        pb_share = 100 * (pb[block] - r["bare_s"]) / pb[block]
        rows.append((f"{args.seconds:g} s stereo at {block}: wall s", f"{r['ours_s']:.4f}", f"{pb[block]:.4f}",
                     f"{r['ours_s'] / pb[block]:.2f}", GOALS["render"]))
        rows.append((f"  host's share at {block}", f"{share:.2f} %", f"{pb_share:.1f} % (est.)", "", "<= 1 %"))
    b = v3["block64"]
    rows.append(("host cost per block at 64: ns", f"{b['host_ns_per_block']:.1f}", f"{pb_host64:.0f} (est.)",
                 f"{b['host_ns_per_block'] / pb_host64:.2f}", GOALS["block64"]))
    made = int(sum(v3[f]["allocations"] for f in ("block64",) + tuple(f"render{b}" for b in BLOCKS)))
    rows.append(("allocations in process(), all runs", f"{made}", "", "", "0"))
    rows.append(("construct after the first: ms", f"{v3['construct_ms']:.3f}", f"{pb_construct:.2f}",
                 f"{v3['construct_ms'] / pb_construct:.3f}", GOALS["construct"]))
    rows.append((f"memory of {INSTANCES} instances: MiB", f"{v3['memory_50_mib']:.2f}", f"{pb_memory:.1f}",
                 f"{v3['memory_50_mib'] / pb_memory:.3f}", GOALS["memory"]))

    print(f"ZamCompX2.vst3, {RATE} Hz: ours (sondrel VST3) against pedalboard {args.seconds:g} s renders, "
          f"best of {args.rounds}")
    print(f"  {'figure':<36} {'ours':>10} {'pedalboard':>18} {'ratio':>7}  goal")
    for name, a, p, ratio, goal in rows:
        print(f"  {name:<36} {a:>10} {p:>18} {ratio:>7}  {goal}")
    print("  (est.: pedalboard's time less the bare plug-in's time measured by the native half)")

    print("\nZamCompX2's VST 2 build through the VST 2 host, for context")
    print(f"  {'figure':<36} {'ours s':>10} {'bare s':>10} {'host':>12}")
    for figure in ("block64",) + tuple(f"render{b}" for b in BLOCKS):
        r = v2[figure]
        print(f"  {figure:<36} {r['ours_s']:>10.4f} {r['bare_s']:>10.4f} "
              f"{r['host_ns_per_block']:>7.1f} ns/block ({100 * r['host_share']:.2f} %)")
    print(f"  construct after the first: {v2['construct_ms']:.3f} ms; memory of {INSTANCES}: "
          f"{v2['memory_50_mib']:.2f} MiB")


if __name__ == "__main__":
    main()
