"""A first tour of sondrel: make a sound, loop it, ring-modulate it with the
Dravelin plug-in and play it on the default output device.

    python examples/demo.py [path/to/Dravelin.so] [seconds]

Without an output device the same audio goes to dravelin-demo.wav in the
current folder instead.
"""

import os
import sys
import tempfile
import time
import wave

import numpy as np
import numpy.typing as npt

import sondrel

RATE = 44100  # sondrel works at 44100 Hz


def write_wav(path: str, frames: npt.NDArray[np.floating], channels: int) -> None:
    """Writes float frames (within -1..1) as a 16-bit WAV file."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((np.clip(frames, -1, 1) * 32767).astype("<i2").tobytes())


def make_arpeggio(path: str) -> None:
    """One second of plucked notes (A minor), written to path."""
    t = np.arange(RATE // 4) / RATE
    notes = [220.0, 261.63, 329.63, 440.0]
    pluck = np.concatenate([np.sin(2 * np.pi * f * t) * np.exp(-6 * t) for f in notes])
    write_wav(path, 0.8 * pluck, 1)


def main() -> None:
    dll = sys.argv[1] if len(sys.argv) > 1 else os.path.join(sys.prefix, "lib", "vst", "Dravelin.so")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 4.0

    # 1. A sound of our own, read back as a snippet (float32 values at 44100 Hz);
    #    the snippet holds the values, so the file can go at once.
    with tempfile.TemporaryDirectory(prefix="sondrel-demo-") as workdir:
        tone = os.path.join(workdir, "arpeggio.wav")
        make_arpeggio(tone)
        snippet = sondrel.AudioSnippet(filename=tone)
    print(f"Made a {snippet.duration():.2f} s arpeggio")

    # 2. The device first: it tells plug-ins its rate and block size.
    device = sondrel.PaAudioDevice()

    # 3. Loop the snippet forever and feed it to Dravelin.
    loop = sondrel.AudioLoop(snippet, loops=-1)
    plugin = sondrel.VstPlugin(dll=dll)
    plugin.setinput(loop)
    plugin.set_param(0, 0.15)  # carrier frequency
    plugin.set_param(5, 0.5)   # let the LFO bend the carrier
    for i in (0, 3, 5):
        print(f"  {plugin.param_name(i)}: {plugin.param_display(i).strip()} {plugin.param_label(i).strip()}")

    # 4. Play it, or write it down when there is nothing to play it on.
    try:
        device.open()
    except Exception as e:
        out = os.path.abspath("dravelin-demo.wav")
        print(f"No output device to play on ({e}).")
        blocks = [plugin._grabdata(4096) for _ in range(int(seconds * RATE / 4096))]
        audio = np.concatenate(blocks)
        peak = np.abs(audio).max()
        if peak * 1.1 > 1:  # the device turns down only what would pass full scale
            audio *= (1 / 1.1) / peak
        write_wav(out, np.repeat(audio, 2).reshape(-1, 2), 2)
        print(f"Wrote the same {len(audio) / RATE:.1f} s of audio to {out}")
        return
    device.attach(plugin)
    print(f"Playing {seconds:.0f} s of the arpeggio through {os.fsdecode(plugin.name())} ...")
    device.start()
    time.sleep(seconds)
    device.stop()  # prints MONITOR STOPPED
    device.close()
    print("Done.")


if __name__ == "__main__":
    main()
