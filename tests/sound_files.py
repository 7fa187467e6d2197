"""Sound for the audio tests: files written by real encoders (sox, espeak-ng) at
test time, and the index-picking rule the module resamples by, written in numpy."""

import subprocess

import numpy as np

import sondrel


def run_tool(*argv):
    """Runs an encoder; its complaint, if any, is the failure message."""
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True)
    assert done.returncode == 0, f"{argv[0]} failed: {done.stderr}"


def encode(values, path, rate, channels, *sox_format):
    """Has sox write the float values (frames interleaved) into path, in the format
    its suffix and sox_format say (for example "-b", "16"); no dither, so every
    value is rounded to the nearest step of the format."""
    raw = path.with_name(path.name + ".raw")
    np.asarray(values, dtype="<f4").tofile(raw)
    run_tool("sox", "-D", "-t", "raw", "-r", rate, "-e", "floating-point", "-b", 32, "-c", channels, raw,
             *sox_format, path)
    raw.unlink()
    return path


def tones(frames, rate, channels):
    """Two tones in each channel, other ones in each, peaks within +-0.8."""
    t = np.arange(frames) / rate
    chans = [0.5 * np.sin(2 * np.pi * (220 + 110 * c) * t) + 0.3 * np.sin(2 * np.pi * (1000 + 300 * c) * t)
             for c in range(channels)]
    return np.stack(chans, axis=1).reshape(-1).astype("f")


def silence(path, frames, rate=44100, channels=1):
    """A float WAV of `frames` zero frames, written by sox."""
    run_tool("sox", "-r", rate, "-c", channels, "-n", "-e", "floating-point", "-b", 32, path,
             "trim", "0s", f"{frames}s")
    return path


def audiodata_with(values, tmp_path, channels=1):
    """A real _audiodata of `channels` read from a sox-made file, its array then set
    to values (the array getarray() returns is the container's own data)."""
    values = np.asarray(values, dtype="f")
    path = silence(tmp_path / f"holder{len(values)}x{channels}.wav", len(values) // channels, channels=channels)
    d = sondrel._audiodata(filename=str(path))
    d.getarray()[:] = values
    return d


def resampled_length(n, inrate):
    return int(n * (44100 / inrate) + 0.5)


def picked(values, inchannels, outchannels, ratio, nout):
    """The module's rule: output frame i takes source frame trunc(i / ratio); into
    one channel goes the mean of the frame's values, into more, output channel c
    takes source channel c modulo inchannels (one is copied into all)."""
    values = np.asarray(values, dtype="f")
    frames = nout // outchannels
    source = values[:len(values) // inchannels * inchannels].reshape(-1, inchannels)
    chosen = source[(np.arange(frames) / ratio).astype(np.int64)]
    out = np.zeros(nout, dtype="f")
    if outchannels == 1:
        out[:frames] = (chosen.astype(np.float64).sum(axis=1) / inchannels).astype("f")
    else:
        out[:frames * outchannels] = chosen[:, np.arange(outchannels) % inchannels].reshape(-1)
    return out
