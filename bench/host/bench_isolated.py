"""An isolated plug-in (isolated=True: its own host process) against the same
plug-in in-process, in the same run, pulled from a Python source through the
chain; and the plug-in scanner over the distribution's VST 2 folders.

    PYTHONPATH=build/<name>/python python3 bench/host/bench_isolated.py

For blocks of 64, 512 and 4096 values prints values per second (as a multiple
of real time at 44100 Hz) both ways, their ratio (isolated / in-process;
target at 512: 0.8 or more), the round-trip cost the isolation adds per
block in microseconds (from the best runs, and at the median block: target at
512, 15 µs or less), and the median over the rounds (--rounds, each an
in-process pull then an isolated one) of each round's ratio, which pairs
moments of a busy machine; the time of one parameter read both ways (the
bare round trip of a call). Then the wall time of the scanner (sondrel.scan, which runs
the host program the module finds, as `sondrel-vst-host --scan --json`) over
/usr/lib/vst and /usr/lib/lxvst with jobs equal to the cores.

--process adds a leg of whole renders: process() of --process-seconds (60)
of stereo noise through each plug-in at blocks of 512, in-process then
isolated, taking turns (--rounds); prints the best wall time of each, their
ratio (in-process / isolated: target 0.97 or more on a quiet machine, 0.9 with
every core busy), and the CPU time of each (this process and its reaped
children: the isolated plug-in's host process), isolated / in-process (target
1.1 or less).

--load N keeps N cores busy meanwhile (N `yes` processes, started before and
ended by their pid after), as on a machine where every core is taken; the
load average printed is read before they start (a minute's average: the
busy cores of a run just before still show in it).
"""

import argparse
import os
import resource
import statistics
import subprocess
import time
import timeit
from pathlib import Path

import numpy
import sondrel
from bench_host import RATE, Sine

PLUGINS = {
    "LSP compressor-stereo": "/usr/lib/vst/lsp-plugins/compressor-stereo.so",
    "Dravelin": None,  # found below
}
SCAN_FOLDERS = ["/usr/lib/vst", "/usr/lib/lxvst"]


def seconds_per_block(plugin, block, values, runs):
    """Best time of runs pulls of `values` values, per block, and the median block's time."""
    plugin.setinput(Sine(values))
    blocks = values // block
    best = float("inf")
    each = []
    clock = time.perf_counter
    for run in range(runs + 1):  # run 0 warms up
        start = clock()
        for _ in range(blocks):
            began = clock()
            plugin._grabdata(block)
            each.append(clock() - began)
        if run:
            best = min(best, clock() - start)
        else:
            each.clear()
    return best / blocks, statistics.median(each)


def render_leg(path, seconds, rounds):
    """Best wall and CPU seconds of a process() of `seconds` seconds of stereo
    noise at blocks of 512, in-process and isolated, taking turns."""
    audio = (numpy.random.default_rng(1).standard_normal((2, int(seconds * RATE))) * 0.3).astype("f")
    best = {False: [float("inf")] * 3, True: [float("inf")] * 3}
    for _ in range(rounds):
        for isolated in (False, True):
            took, spent = render_once(path, isolated, audio)
            # The same with a block of audio only: what loading and closing cost.
            loading = render_once(path, isolated, audio[:, :512])[1]
            b = best[isolated]
            best[isolated] = [min(b[0], took), min(b[1], spent), min(b[2], spent - loading)]
    return best


def render_once(path, isolated, audio):
    """Wall seconds of one process() and CPU seconds of loading, rendering and closing."""
    before = cpu_seconds()
    plugin = sondrel.VstPlugin(dll=path, isolated=isolated, block_size=512)
    start = time.perf_counter()
    plugin.process(audio)
    took = time.perf_counter() - start
    del plugin  # its host process reaped: its CPU time counted as a child's
    return took, cpu_seconds() - before


def cpu_seconds():
    """CPU time of this process and its reaped children."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def busy_cores(count):
    """count `yes` processes writing to /dev/null: cores taken by others."""
    return [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dravelin", default=None, help="Dravelin.so (default: beside the module's build tree)")
    parser.add_argument("--seconds", type=float, default=10.0, help="audio per run")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3, help="in-process / isolated turns per block size")
    parser.add_argument("--load", type=int, default=0, metavar="N", help="cores kept busy meanwhile")
    parser.add_argument("--no-scan", action="store_true", help="leave the scanner's timing out")
    parser.add_argument("--plugin", action="append", choices=list(PLUGINS), help="only these plug-ins")
    parser.add_argument("--block", action="append", type=int, help="only these block sizes (64, 512, 4096)")
    parser.add_argument("--process", action="store_true", help="add the leg of whole renders (process())")
    parser.add_argument("--process-seconds", type=float, default=60.0, help="audio per render of that leg")
    parser.add_argument("--no-pull", action="store_true", help="leave the pulled blocks' timing out")
    args = parser.parse_args()
    own_load = os.getloadavg()[0]
    hogs = busy_cores(args.load)
    try:
        measure(args, own_load)
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()


def measure(args, own_load):
    dravelin = args.dravelin or str(Path(sondrel.__file__).parent.parent / "vst" / "Dravelin.so")
    PLUGINS["Dravelin"] = dravelin
    plugins = {name: path for name, path in PLUGINS.items() if not args.plugin or name in args.plugin}
    if args.process:
        print(f"process() of {args.process_seconds:g} s at 512 through each plug-in, best of {args.rounds} turns;"
              f" {args.load} cores kept busy, load average {own_load:.1f} before")
        print("CPU: of loading, rendering and closing; render: the same less a render of one block")
        print(f"{'plug-in':<22} {'in-process':>11} {'isolated':>9} {'ratio':>6} {'target':>7}"
              f" {'CPU in-process':>15} {'CPU isolated':>13} {'CPU ratio':>10} {'render':>7} {'target':>7}")
        for name, path in plugins.items():
            best = render_leg(path, args.process_seconds, args.rounds)
            (local, local_cpu, local_render), (remote, remote_cpu, remote_render) = best[False], best[True]
            print(f"{name:<22} {local:>10.3f}s {remote:>8.3f}s {local / remote:>6.2f}"
                  f" {'0.9' if args.load else '0.97':>7} {local_cpu:>14.3f}s {remote_cpu:>12.3f}s"
                  f" {remote_cpu / local_cpu:>10.2f} {remote_render / local_render:>7.2f} {'1.1':>7}")
    if args.no_pull:
        return
    blocks = args.block or (64, 512, 4096)
    values = int(args.seconds * RATE)
    print(f"{args.seconds:g} s of audio per run, best of {args.runs}; ratio = isolated / in-process;"
          f" {args.load} cores kept busy, load average {own_load:.1f} before")
    print(f"{'plug-in':<22} {'block':>6} {'in-process':>11} {'isolated':>10} {'ratio':>6} {'target':>7}"
          f" {'round trip':>11} {'p50 added':>10} {'target':>7} {'round ratio':>11}")
    for name, path in plugins.items():
        for block in blocks:
            # Taking turns, so a noisy moment of the machine hurts both alike.
            inproc = isolated = (float("inf"), float("inf"))
            round_ratios = []
            for _ in range(args.rounds):
                inproc_now = seconds_per_block(sondrel.VstPlugin(dll=path), block, values, args.runs)
                isolated_now = seconds_per_block(sondrel.VstPlugin(dll=path, isolated=True), block, values, args.runs)
                round_ratios.append(inproc_now[0] / isolated_now[0])
                inproc, isolated = min(inproc, inproc_now), min(isolated, isolated_now)
            ratio = inproc[0] / isolated[0]
            target, added_target = ("0.8", "15µs") if block == 512 else ("", "")
            print(f"{name:<22} {block:>6} {block / inproc[0] / RATE:>10.0f}x {block / isolated[0] / RATE:>9.0f}x"
                  f" {ratio:>6.2f} {target:>7} {(isolated[0] - inproc[0]) * 1e6:>9.1f}µs"
                  f" {(isolated[1] - inproc[1]) * 1e6:>8.1f}µs {added_target:>7}"
                  f" {statistics.median(round_ratios):>11.2f}")
    # The bare round trip: a parameter read, which the plug-in answers at once.
    calls = 20000
    for name, path in plugins.items():
        per_call = []
        for iso in (False, True):
            plugin = sondrel.VstPlugin(dll=path, isolated=iso)
            per_call.append(min(timeit.repeat(lambda: plugin.get_param(0), number=calls, repeat=args.runs)) / calls)
        print(f"{name:<22} get_param: {per_call[0] * 1e6:.2f} µs in-process, {per_call[1] * 1e6:.2f} µs isolated")
    if args.no_scan:
        return
    cores = os.cpu_count()
    files = sum(1 for folder in SCAN_FOLDERS for _, _, names in os.walk(folder, followlinks=True)
                for n in names if n.endswith(".so"))
    start = time.perf_counter()
    findings = sondrel.scan(SCAN_FOLDERS, jobs=cores)
    took = time.perf_counter() - start
    print(f"scanner: {len(findings)} findings for {files} files in {took:.1f} s with --jobs {cores}"
          f" ({took / max(files, 1) * 1e3:.0f} ms a file)")


if __name__ == "__main__":
    main()
