"""Speed of pulling audio from a Python source through a real plug-in, against
the same plug-in driven by the native host layer alone (bench/host/host_drive,
built with -DSONDREL_TESTS=ON) in the same run.

    PYTHONPATH=build/<name>/python python3 bench/host/bench_host.py --build build/<name>

For blocks of 512 and 4096 values, prints values per second as a multiple of
real time at 44100 Hz for both, and their ratio (Python chain / native).
"""

import argparse
import subprocess
import time
from pathlib import Path

import numpy

import sondrel

RATE = 44100
PLUGIN = "/usr/lib/vst/lsp-plugins/compressor-stereo.so"


class Sine:
    """A Python-level source: slices of a precomputed 440 Hz sine, as AudioLoop hands out."""

    def __init__(self, values):
        t = numpy.arange(values)
        self.data = (0.5 * numpy.sin(2 * numpy.pi * 440 * t / RATE)).astype("f")
        self.at = 0

    def _grabdata(self, leng):
        piece = self.data[self.at:self.at + leng]
        self.at = (self.at + leng) % len(self.data)
        return piece


def python_chain(path, block, values, runs):
    plugin = sondrel.VstPlugin(dll=path)
    plugin.setinput(Sine(values))
    best = float("inf")
    for run in range(runs + 1):  # run 0 warms up
        start = time.perf_counter()
        for _ in range(values // block):
            plugin._grabdata(block)
        if run:
            best = min(best, time.perf_counter() - start)
    return (values // block) * block / best


def native(driver, path, block, values, runs):
    out = subprocess.run([str(driver), path, str(block), str(values), str(runs)], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=Path("build/dev"), help="CMake build tree")
    parser.add_argument("--plugin", default=PLUGIN)
    parser.add_argument("--seconds", type=float, default=30.0, help="audio per run")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    driver = args.build / "bench" / "host" / "host_drive"
    values = int(args.seconds * RATE)
    print(f"{args.plugin}: {args.seconds:g} s of audio per run, best of {args.runs}")
    print(f"{'block':>6} {'python chain':>14} {'native host':>14} {'ratio':>7}")
    for block in (512, 4096):
        py = python_chain(args.plugin, block, values, args.runs)
        nat = native(driver, args.plugin, block, values, args.runs)
        print(f"{block:>6} {py / RATE:>13.0f}x {nat / RATE:>13.0f}x {py / nat:>7.2f}")


if __name__ == "__main__":
    main()
