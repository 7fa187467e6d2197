"""What automation costs VstPlugin.process: 60 s of stereo at 48 kHz through
ZamCompX2 (VST 2) at blocks of 512, with 8 of its parameters automated at
32-frame steps (each changes every step, so each is set before every piece),
against a plain process() of the same audio in the same run; beside them a
plain run in blocks of 32, what any 32-frame step costs this plug-in. One run each,
each after an unmeasured second of audio. Also shown, without a target: the same as
one value a frame, and an isolated instance (10 s of audio, where every
setParameter is a round trip to its host process).

    PYTHONPATH=build/dev/python python3 bench/host/bench_automation.py

Prints seconds of wall time, the ratio to the plain run and the target (1.3).
"""

import argparse
import os
import time

import numpy

import sondrel
from bench_process import RATE, program_audio  # the same programme material, beside this file

ZAMCOMPX2 = "/usr/lib/vst/ZamCompX2-vst.so"
PARAMS = 8  # attack, release, knee, ratio, threshold, makeup, slew, stereo detection
TARGET = 1.3


def ramps(frames):
    """Each parameter from a quarter to three quarters over the recording."""
    return {i: [(0, 0.25), (frames, 0.75)] for i in range(PARAMS)}


def per_frame(frames):
    return {i: numpy.linspace(0.25, 0.75, frames) for i in range(PARAMS)}


def timed(plugin, audio, **kwds):
    plugin.process(audio[:, :RATE])  # the plug-in's first-call work left out
    start = time.perf_counter()
    plugin.process(audio, **kwds)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    audio = program_audio(args.seconds)
    frames = audio.shape[1]
    plugin = sondrel.VstPlugin(dll=ZAMCOMPX2, samplerate=RATE, block_size=512)
    plain = timed(plugin, audio)
    at32 = sondrel.VstPlugin(dll=ZAMCOMPX2, samplerate=RATE, block_size=32)
    rows = [("plain process()", plain, None),
            ("plain, blocks of 32 (the floor)", timed(at32, audio), None),
            ("8 params, breakpoint ramps", timed(plugin, audio, automation=ramps(frames)), TARGET),
            ("8 params, one value a frame", timed(plugin, audio, automation=per_frame(frames)), None)]
    short = audio[:, :10 * RATE]
    isolated = sondrel.VstPlugin(dll=ZAMCOMPX2, samplerate=RATE, block_size=512, isolated=True)
    iso_plain = timed(isolated, short)
    iso_auto = timed(isolated, short, automation=ramps(short.shape[1]))
    print(f"ZamCompX2, {args.seconds:g} s of stereo at {RATE} Hz, blocks of 512, automation_step 32, one run "
          f"(load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)")
    print(f"  {'case':<34} {'seconds':>8} {'ratio':>7} {'target':>7} {'met':>4}")
    for name, seconds, target in rows:
        ratio = seconds / plain
        met = "" if target is None else ("yes" if ratio <= target else "no")
        print(f"  {name:<34} {seconds:>8.3f} {ratio:>7.2f} {target or '':>7} {met:>4}")
    print(f"  {'isolated, plain, 10 s':<34} {iso_plain:>8.3f} {1.0:>7.2f}")
    print(f"  {'isolated, 8 params, ramps, 10 s':<34} {iso_auto:>8.3f} {iso_auto / iso_plain:>7.2f}")


if __name__ == "__main__":
    main()
