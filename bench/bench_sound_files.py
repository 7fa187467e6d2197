"""Speed of sondrel.read and sondrel.write against python-soundfile (the same
libsndfile, through cffi) and, for reading at another rate, python-soundfile
followed by python-soxr's HQ resampler (the same libsoxr recipe), measured in
turns in one run. Sox makes the sources: 10 minutes of stereo noise as a float
WAV and a 24-bit FLAC at 44.1 kHz, and a 24-bit FLAC at 48 kHz.

    PYTHONPATH=build/<name>/python build/bench-venv/bin/python bench/bench_sound_files.py

Prints milliseconds (best of several runs) and the ratio ours / theirs; targets:
reading 0.6 or less, reading at 44.1 kHz from 48 kHz 0.8 or less (and within
soxr's own accuracy of its result), writing 1.0 or less. The peers live only in
the benchmark's environment (bench/requirements.txt); the module never uses them.
"""

import argparse
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile
import soxr

import sondrel

SECONDS = 600


def best_of_each(repeat, ours, theirs):
    """Best times of ours and theirs, run in turns so that both see the same load."""
    times = ([], [])
    for _ in range(repeat):
        for fn, kept in zip((ours, theirs), times):
            start = time.perf_counter()
            fn()
            kept.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def noise(path, rate, *options):
    subprocess.run(["sox", "-D", "-n", "-r", str(rate), "-c", "2", *options, str(path), "synth", str(SECONDS),
                    "whitenoise", "vol", "0.5"], check=True)
    return path


def row(name, ours, theirs, target):
    print(f"{name:<44} {ours * 1000:9.1f} {theirs * 1000:9.1f} {ours / theirs:7.2f}   <= {target}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        wav = noise(tmp / "long.wav", 44100, "-e", "floating-point", "-b", "32")
        flac = noise(tmp / "long.flac", 44100, "-b", "24")
        flac48 = noise(tmp / "long48.flac", 48000, "-b", "24")
        print(f"{'10 minutes of stereo':<44} {'ours ms':>9} {'theirs ms':>9} {'ratio':>7}   target")

        def theirs_read(path):
            return lambda: soundfile.read(path, dtype="float32", always_2d=True)

        for name, path in (("read float WAV", wav), ("read 24-bit FLAC", flac)):
            ours, theirs = best_of_each(args.repeat, lambda: sondrel.read(path), theirs_read(path))
            row(name, ours, theirs, 0.6)

        def theirs_resampled():
            data, rate = soundfile.read(flac48, dtype="float32", always_2d=True)
            return soxr.resample(data, rate, 44100, quality="HQ")

        ours, theirs = best_of_each(args.repeat, lambda: sondrel.read(flac48, 44100), theirs_resampled)
        row("read 48 kHz FLAC at 44.1 kHz (soxr HQ)", ours, theirs, 0.8)
        got, peer = sondrel.read(flac48, 44100)[0], theirs_resampled().T
        frames = min(got.shape[1], peer.shape[1])
        print(f"  frames: ours {got.shape[1]}, python-soxr {peer.shape[1]}; largest difference "
              f"{np.abs(got[:, :frames] - peer[:, :frames]).max():.2e} (HQ is accurate to 2^-20 = {2 ** -20:.2e})")

        audio = sondrel.read(wav)[0]
        interleaved = np.ascontiguousarray(audio.T)  # python-soundfile takes (frames, channels)
        for name, ext, subtype in (("write float WAV", "wav", "FLOAT"), ("write 24-bit FLAC", "flac", "PCM_24")):
            ours, theirs = best_of_each(
                args.repeat, lambda: sondrel.write(tmp / f"ours.{ext}", audio, 44100),
                lambda: soundfile.write(tmp / f"theirs.{ext}", interleaved, 44100, subtype=subtype))
            row(name, ours, theirs, 1.0)


if __name__ == "__main__":
    main()
