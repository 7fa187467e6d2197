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

--load N keeps N cores busy meanwhile (N `yes` processes, started before and
ended by their pid after), as on a machine where every core is taken; the
load average printed is read before they start (a minute's average: the
busy cores of a run just before still show in it).
"""

import argparse
import os
import statistics
import subprocess
import time
import timeit
from pathlib import Path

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
