"""Playback benchmark: a looped tone through Dravelin played on a PaAudioDevice,
beside python-sounddevice playing the same tone from a numpy callback through
the same PortAudio, both into a private PulseAudio server.

Reports, in one run:
- the CPU time of each process per second of audio (as % of one core), best of
  --reps runs, at the default buffer size (4096 frames) and at 512 frames, and
  their ratio (target: at most 1.0 at the defaults);
- the time from start() to the first sound heard in the sink, at both sizes
  (target: at most one buffer at the defaults);
- at 512 frames with a busy process on every core (normal priority), the gaps
  heard in the recording of the sink: runs of 64 or more silent frames inside
  the sound (target: no more than sounddevice's in the same run).
The bare stream (the device with its monitor left out) is given for reference.

sounddevice is a benchmark tool only; install it beside numpy in the
environment that runs this script (pip install -r bench/requirements.txt):

    SONDREL_BUILD=build/bench PYTHONPATH=build/bench/python python3 bench/bench_playback.py [--seconds 10]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from audio_server import AudioServer  # noqa: E402
from timed_recording import TimedRecording  # noqa: E402

RATE = 44100
DEFAULT_FRAMES = 4096  # PaAudioDevice's default nframes
GAP_FRAMES = 64

# Shared by both children: CPU time of this process, and the result line.
COMMON = r'''
import json, resource, sys, time
seconds, nframes, tone = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
started = None  # time.monotonic() as start() was called
def measure(start, stop):
    global started
    c0, t0 = cpu(), time.monotonic()
    started = t0
    start()
    time.sleep(seconds)
    stop()
    return (cpu() - c0) / (time.monotonic() - t0)
def report(**values):
    print("RESULT " + json.dumps(dict(values, started=started)))
'''

SONDREL_CHILD = COMMON + r'''
import io, contextlib
import sondrel
dravelin = sys.argv[4]
class BareStream(sondrel.PaAudioDevice):
    def _monitor_start(self): pass
    def _monitor_stop(self): pass
d = (BareStream if dravelin == "bare" else sondrel.PaAudioDevice)(nframes=nframes)
if dravelin != "bare":
    plugin = sondrel.VstPlugin(dll=dravelin)
    plugin.setinput(sondrel.AudioLoop(sondrel.AudioSnippet(filename=tone), loops=-1))
    d.attach(plugin)
d.open()
with contextlib.redirect_stdout(io.StringIO()):  # "MONITOR STOPPED"
    load = measure(d.start, d.stop)
d.close()
report(cpu=load, underruns=d._underruns())
'''

SOUNDDEVICE_CHILD = COMMON + r'''
import wave
import numpy as np
import sounddevice as sd
with wave.open(tone) as w:
    mono = np.frombuffer(w.readframes(w.getnframes()), "<i2")
frames = np.repeat(mono[:, None], 2, axis=1)  # the tone in both channels, as the device plays it
pos, underruns = 0, 0
def callback(outdata, n, time_info, status):
    global pos, underruns
    underruns += bool(status.output_underflow)
    first = min(n, len(frames) - pos)
    outdata[:first] = frames[pos:pos + first]
    if first < n:
        outdata[first:] = frames[:n - first]
    pos = (pos + n) % len(frames)
# The latency PaAudioDevice asks for: PortAudio's default high latency of the device.
stream = sd.OutputStream(samplerate=44100, blocksize=nframes, channels=2, dtype="int16", latency="high",
                         callback=callback)
load = measure(stream.start, stream.stop)
stream.close()
report(cpu=load, underruns=underruns)
'''


def write_tone(path):
    t = np.arange(RATE) / RATE
    x = 0.5 * np.sin(2 * np.pi * 220 * t) * (1 + 0.5 * np.sin(2 * np.pi * 3 * t))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((x * 32767).astype("<i2").tobytes())


def run(server, code, seconds, nframes, tone, *extra):
    env = dict(os.environ)
    env.update(server.env())
    proc = subprocess.run([sys.executable, "-c", code, str(seconds), str(nframes), str(tone), *extra],
                          env=env, capture_output=True, text=True, timeout=seconds + 120)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
    if proc.returncode or not lines:
        sys.exit(f"benchmark child failed:\n{proc.stdout}\n{proc.stderr[-3000:]}")
    return json.loads(lines[-1][len("RESULT "):])


def first_sound(server, code, nframes, tone, *extra, seconds=2.0):
    """Seconds from the child's start() to the first sound the sink rendered."""
    rec = TimedRecording(server)
    try:
        result = run(server, code, seconds, nframes, tone, *extra)
    finally:
        rec.stop()
    return rec.seconds_to_first_sound(result["started"])


def gaps(samples):
    """Runs of GAP_FRAMES or more silent frames between the first and the last sound."""
    sound = np.flatnonzero(np.any(samples != 0, axis=1))
    if len(sound) < 2:
        return 0
    silent_runs = np.diff(sound) - 1
    return int(np.count_nonzero(silent_runs >= GAP_FRAMES))


class Load:
    """A busy loop on every core at normal priority while the block runs. Each
    loop also ends by itself after `limit` seconds, should this script die."""

    def __init__(self, limit):
        self.code = f"import time\nend = time.monotonic() + {limit}\nwhile time.monotonic() < end: pass\n"

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", self.code]) for _ in range(os.cpu_count() or 1)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10.0, help="length of each run")
    ap.add_argument("--reps", type=int, default=3, help="runs of each CPU measurement (the best counts)")
    ap.add_argument("--loaded-reps", type=int, default=2, help="recorded runs of each player under load")
    ap.add_argument("--dravelin", default=os.environ.get(
        "SONDREL_DRAVELIN", os.path.join(sys.prefix, "lib", "vst", "Dravelin.so")))
    ap.add_argument("--only", choices=("cpu", "first-sound", "gaps"), action="append",
                    help="only these parts (default: all)")
    args = ap.parse_args()
    parts = set(args.only or ("cpu", "first-sound", "gaps"))
    if not os.path.isfile(args.dravelin):
        sys.exit(f"Dravelin not found at {args.dravelin} (give --dravelin or SONDREL_DRAVELIN)")
    try:
        import sounddevice  # noqa: F401
    except ImportError:
        sys.exit("python-sounddevice is missing: pip install -r bench/requirements.txt")

    server = AudioServer().start()
    try:
        tone = Path(tempfile.mkdtemp(prefix="sondrel-bench-")) / "tone.wav"
        write_tone(tone)

        def best(code, nframes, *extra):
            return min((run(server, code, args.seconds, nframes, tone, *extra) for _ in range(args.reps)),
                       key=lambda r: r["cpu"])

        if "cpu" in parts:
            cpu_table(server, best, args)
        if "first-sound" in parts:
            first_sound_table(server, tone, args)
        if "gaps" in parts:
            gaps_table(server, tone, args)
    finally:
        server.stop()


def cpu_table(server, best, args):
    bare = best(SONDREL_CHILD, DEFAULT_FRAMES, "bare")
    print(f"bare stream (no monitor, nothing attached), nframes {DEFAULT_FRAMES}: "
          f"{100 * bare['cpu']:.2f} % of one core")
    print()
    print(f"CPU, % of one core, best of {args.reps} runs of {args.seconds:g} s")
    print(f"{'nframes':<10}{'sondrel':>10}{'sounddevice':>13}{'ratio':>8}{'target':>9}{'met':>6}"
          f"{'underruns':>12}")
    for nframes in (DEFAULT_FRAMES, 512):
        ours = best(SONDREL_CHILD, nframes, args.dravelin)
        theirs = best(SOUNDDEVICE_CHILD, nframes)
        ratio = ours["cpu"] / theirs["cpu"]
        target, met = ("<= 1.0", "yes" if ratio <= 1.0 else "no") if nframes == DEFAULT_FRAMES else ("", "")
        print(f"{nframes:<10}{100 * ours['cpu']:>10.2f}{100 * theirs['cpu']:>13.2f}{ratio:>8.2f}{target:>9}"
              f"{met:>6}{ours['underruns']:>6} /{theirs['underruns']:>4}")


def first_sound_table(server, tone, args):
    print()
    print(f"Time from start() to the first sound, ms, median of {args.reps} recorded runs")
    print(f"{'nframes':<10}{'sondrel':>10}{'sounddevice':>13}{'buffer':>9}{'target':>12}{'met':>6}")
    for nframes in (DEFAULT_FRAMES, 512):
        # The median: the sink renders ahead in blocks, which puts a sound's start some ms early or late.
        ours = np.median([first_sound(server, SONDREL_CHILD, nframes, tone, args.dravelin)
                          for _ in range(args.reps)])
        theirs = np.median([first_sound(server, SOUNDDEVICE_CHILD, nframes, tone) for _ in range(args.reps)])
        buffer = nframes / RATE
        target, met = ("<= 1 buffer", "yes" if ours <= buffer else "no") if nframes == DEFAULT_FRAMES \
            else ("", "")
        print(f"{nframes:<10}{1000 * ours:>10.1f}{1000 * theirs:>13.1f}{1000 * buffer:>9.1f}{target:>12}{met:>6}")


def gaps_table(server, tone, args):
    print()
    print(f"Gaps (runs of {GAP_FRAMES}+ silent frames inside the sound), nframes 512, "
          f"every core busy, {args.loaded_reps} recorded runs of {args.seconds:g} s each")
    heard = {"sondrel": [], "sounddevice": []}
    with Load(limit=args.loaded_reps * 2 * (args.seconds + 30)):
        for _ in range(args.loaded_reps):
            for name, code, extra in (("sondrel", SONDREL_CHILD, (args.dravelin,)),
                                      ("sounddevice", SOUNDDEVICE_CHILD, ())):
                with server.recording() as rec:
                    run(server, code, args.seconds, 512, tone, *extra)
                heard[name].append(gaps(rec.samples))
    ours, theirs = sum(heard["sondrel"]), sum(heard["sounddevice"])
    print(f"{'sondrel':<14}{' '.join(map(str, heard['sondrel'])):>12}   total {ours}")
    print(f"{'sounddevice':<14}{' '.join(map(str, heard['sounddevice'])):>12}   total {theirs}")
    print(f"target: sondrel's gaps <= sounddevice's: {'met' if ours <= theirs else 'not met'}")


if __name__ == "__main__":
    main()
