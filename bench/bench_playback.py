"""Playback benchmark: a looped tone through Dravelin played on a PaAudioDevice
for some seconds, into a private PulseAudio server. Reports the process's CPU
time per second of audio (as % of one core) and the underruns (stream callbacks
that found no filled buffer while the chain was attached), at the default
buffer size and at nframes 512, with and without a busy process on every core.
The baseline, measured in the same run, is the same device running with nothing
attached; each figure is also given as a ratio to it. A second reference is the
bare stream: the device with its monitor (the Timer every 10 ms) left out.

    SONDREL_BUILD=build/dev PYTHONPATH=build/dev/python python3 bench/bench_playback.py [--seconds 20]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from audio_server import AudioServer  # noqa: E402

CHILD = r'''
import json, resource, sys, time
import sondrel
seconds, nframes, dravelin, tone = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
class BareStream(sondrel.PaAudioDevice):
    def _monitor_start(self): pass
    def _monitor_stop(self): pass
kind = BareStream if dravelin == "bare" else sondrel.PaAudioDevice
d = kind(nframes=nframes) if nframes else kind()
if dravelin not in ("", "bare"):
    plugin = sondrel.VstPlugin(dll=dravelin)
    plugin.setinput(sondrel.AudioLoop(sondrel.AudioSnippet(filename=tone), loops=-1))
    d.attach(plugin)
d.open()
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
c0, t0 = cpu(), time.monotonic()
d.start()
time.sleep(seconds)
d.stop()
c1, t1 = cpu(), time.monotonic()
d.close()
print("RESULT " + json.dumps({"cpu": (c1 - c0) / (t1 - t0), "underruns": d._underruns()}))
'''


def write_tone(path):
    t = np.arange(44100) / 44100
    x = 0.5 * np.sin(2 * np.pi * 220 * t) * (1 + 0.5 * np.sin(2 * np.pi * 3 * t))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes((x * 32767).astype("<i2").tobytes())


def run(server, seconds, nframes, dravelin, tone):
    env = dict(os.environ)
    env.update(server.env())
    proc = subprocess.run([sys.executable, "-c", CHILD, str(seconds), str(nframes), dravelin, str(tone)],
                          env=env, capture_output=True, text=True, timeout=seconds + 120)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
    if proc.returncode or not lines:
        sys.exit(f"benchmark child failed:\n{proc.stdout}\n{proc.stderr[-3000:]}")
    return json.loads(lines[-1][7:])


class Load:
    """A busy loop on every core while the block runs."""

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(os.cpu_count() or 1)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.send_signal(signal.SIGTERM)
        for p in self.procs:
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--dravelin", default=os.environ.get(
        "SONDREL_DRAVELIN", os.path.join(sys.prefix, "lib", "vst", "Dravelin.so")))
    args = ap.parse_args()
    if not os.path.isfile(args.dravelin):
        sys.exit(f"Dravelin not found at {args.dravelin} (give --dravelin or SONDREL_DRAVELIN)")

    server = AudioServer().start()
    try:
        tone = Path(tempfile.mkdtemp(prefix="sondrel-bench-")) / "tone.wav"
        write_tone(tone)
        base = run(server, args.seconds, 0, "", tone)
        bare = run(server, args.seconds, 0, "bare", tone)
        print(f"baseline, device running with nothing attached: {100 * base['cpu']:.2f} % of one core")
        print(f"bare stream, no monitor: {100 * bare['cpu']:.2f} % of one core "
              f"(ratio {bare['cpu'] / base['cpu']:.2f})")
        print(f"{'chain':<28}{'load':<10}{'CPU % of a core':>16}{'ratio':>8}{'underruns':>11}")
        for nframes, label in ((0, "Dravelin, nframes 4096"), (512, "Dravelin, nframes 512")):
            for loaded in (False, True):
                if loaded:
                    with Load():
                        r = run(server, args.seconds, nframes, args.dravelin, tone)
                else:
                    r = run(server, args.seconds, nframes, args.dravelin, tone)
                print(f"{label:<28}{'all cores' if loaded else 'none':<10}{100 * r['cpu']:>16.2f}"
                      f"{r['cpu'] / base['cpu']:>8.2f}{r['underruns']:>11}")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
