"""Speed of sound-file reading and of the index-picking kernels, each against a
baseline run beside it: python-soundfile plus numpy for reading a 60-second 48 kHz
stereo WAV, python-soundfile alone for reading a 10-minute 44.1 kHz stereo WAV (sox
makes both), numpy fancy indexing for stretch and realresample.

    PYTHONPATH=build/<name>/python python3 bench/bench_audio.py

Prints milliseconds (best of several runs) and the ratios; targets: the 60-second read
within 1.2x of the baseline, the 10-minute read at least as fast as python-soundfile,
kernels at least 2x faster than numpy.
"""

import argparse
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile as sf

import sondrel

RATE, CHANNELS, SECONDS = 48000, 2, 60
RATIO = 44100 / RATE
LONG_SECONDS = 600  # read at 44100 Hz, so no resampling: decoding alone


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def best_of_each(repeat, fn, baseline):
    """Best times of fn and baseline, run in turns so that both see the same load."""
    ours, theirs = [], []
    for _ in range(repeat):
        ours.append(best_of(1, fn))
        theirs.append(best_of(1, baseline))
    return min(ours), min(theirs)


def read_soundfile(path):
    """The baseline reading: python-soundfile, then the module's rule in numpy
    (output frame i takes source frame trunc(i / ratio))."""
    frames = sf.read(str(path), dtype="float32", always_2d=True)[0]
    nout = int(frames.size * RATIO + 0.5)
    j = (np.arange(nout // CHANNELS) / RATIO).astype(np.int64)
    return frames[j].reshape(-1)


def read_sondrel(path):
    return sondrel._audiodata(filename=str(path)).getarray()


def numpy_stretch(values, factor):
    nout = int(factor * len(values))
    return values[(np.arange(nout, dtype=np.int64) * len(values)) // nout]


def report(name, ours, baseline, want):
    ratio = baseline / ours
    print(f"{name:<34} sondrel {ours * 1e3:8.2f} ms   baseline {baseline * 1e3:8.2f} ms   "
          f"speed ratio {ratio:5.2f}x (target {want})")


def time_stretch(repeat, path, factor):
    """Best time of stretch(factor) on a fresh reading of path (stretch replaces the data)."""
    times, result = [], None
    for _ in range(repeat):
        d = sondrel._audiodata(filename=str(path))
        start = time.perf_counter()
        d.stretch(factor)
        times.append(time.perf_counter() - start)
        result = d.getarray()
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path, long_path = Path(tmp) / "minute.wav", Path(tmp) / "ten-minutes.wav"
        for p, rate, seconds in [(path, RATE, SECONDS), (long_path, 44100, LONG_SECONDS)]:
            subprocess.run(["sox", "-r", str(rate), "-c", str(CHANNELS), "-n", "-b", "16", str(p),
                            "synth", str(seconds), "sine", "220", "sine", "330", "vol", "0.8"], check=True)
        run_long(args.repeat, long_path)
        run(args.repeat, path)


def run_long(repeat, path):
    def baseline():
        return sf.read(str(path), dtype="float32", always_2d=True)[0].reshape(-1)

    values = read_sondrel(path)
    assert np.array_equal(values, baseline()), "readings differ"
    print(f"{LONG_SECONDS} s of 44100 Hz {CHANNELS}-channel 16-bit WAV -> {len(values)} values")
    report("readwav, 10 minutes", *best_of_each(repeat, lambda: read_sondrel(path), baseline), ">= 1.0x")


def run(repeat, path):
    values = read_sondrel(path)
    assert np.array_equal(values, read_soundfile(path)), "readings differ"
    print(f"{SECONDS} s of {RATE} Hz {CHANNELS}-channel 16-bit WAV -> {len(values)} values at 44100 Hz")
    report("readwav (with resample)", best_of(repeat, lambda: read_sondrel(path)),
           best_of(repeat, lambda: read_soundfile(path)), ">= 0.83x, i.e. within 1.2x")

    holder = sondrel._audiodata()
    frames = values.reshape(-1, CHANNELS)
    for inch, outch in [(2, 2), (2, 1), (1, 2), (1, 1)]:
        nout = int(len(values) // inch * RATIO) * outch

        def kernel():
            out = np.zeros(nout, dtype="f")
            holder.realresample(values, inch, out, outch, RATIO)
            return out

        def baseline():
            j = (np.arange(nout // outch) / RATIO).astype(np.int64)
            if inch == 2:
                picked = frames[j]
                if outch == 2:
                    return picked.reshape(-1)
                return ((picked[:, 0].astype(np.float64) + picked[:, 1]) / 2).astype("f")
            return np.repeat(values[j], 2) if outch == 2 else values[j]

        assert np.array_equal(kernel(), baseline()), "picks differ"
        report(f"realresample {inch}->{outch} ch", best_of(repeat, kernel), best_of(repeat, baseline), ">= 2x")

    for factor in [2, 0.5, 1.5]:
        t_ours, stretched = time_stretch(repeat, path, factor)
        assert np.array_equal(stretched, numpy_stretch(values, factor)), "stretch picks differ"
        report(f"stretch x{factor}", t_ours, best_of(repeat, lambda: numpy_stretch(values, factor)), ">= 2x")


if __name__ == "__main__":
    main()
