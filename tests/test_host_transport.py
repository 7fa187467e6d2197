"""Tempo and transport: the VstTimeInfo a plug-in asking the time is answered
with, in whole recordings (process() with tempo, time_signature and start), in
the pull chain and on a device (set_tempo), in-process and isolated. Watched
through the timed recorder fixture, which logs its answer in every processing
call, and heard through a real tempo-synced delay from the distribution."""

import math

import numpy as np
import pytest

import sondrel
from conftest import child_result, isolated_limits
from device_child import run_child

RATE = 44100.0
PIECE = 512  # the block size a plug-in is told at load: process() goes in pieces this long
FRAMES = 3 * PIECE + 113

# The fields the host fills: time in ns, quarter notes, tempo, bars, signature.
VALID = (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11) | (1 << 13)
CHANGED, PLAYING = 1, 2

ZAM_DELAY = "/usr/lib/vst/ZamDelay-vst.so"


def timed(fixtures_dir, isolated):
    extra = {"isolated": True, **isolated_limits()} if isolated else {}
    return sondrel.VstPlugin(dll=str(fixtures_dir / "timed.so"), **extra)


def ppq(frame, tempo_map):
    """Quarter notes from frame 0 to frame, summed segment by segment (the first tempo from frame 0)."""
    beats, points = 0.0, [(0, tempo_map[0][1])] + list(tempo_map[1:])
    for (at, bpm), (end, _) in zip(points, points[1:] + [(math.inf, 0)]):
        beats += (min(frame, end) - at) / RATE * bpm / 60 if frame > at else 0.0
    return beats


def tempo_at(frame, tempo_map):
    return [bpm for at, bpm in tempo_map if at <= frame][-1] if frame >= tempo_map[0][0] else tempo_map[0][1]


both = pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])


@both
@pytest.mark.parametrize("tempo, signature, start", [
    (120.0, (4, 4), 0),
    (97.5, (3, 4), 48000),
    ([(0, 140.0), (700, 70.0), (1400, 210.0)], (6, 8), 0),  # changes inside the first and third pieces
    ([(50000, 90.0), (50600, 180.0)], (5, 4), 50000),      # the first tempo also holds before its frame
    ([(0, 1), (900, 10000)], (4, 4), 2 ** 53 - FRAMES),      # the slowest and fastest, late in the longest render
])
def test_each_piece_is_answered_its_position_and_tempo(fixtures_dir, recording, isolated, tempo, signature,
                                                       start):
    plugin = timed(fixtures_dir, isolated)
    recording.skip_past()
    plugin.process(np.zeros((2, FRAMES), "f"), tempo=tempo, time_signature=signature, start=start)
    times = recording.entries("time")
    tempo_map = tempo if isinstance(tempo, list) else [(0, tempo)]
    positions = [start + PIECE * i for i in range(4)]
    assert [t["pos"] for t in times] == positions
    bar = 4 * signature[0] / signature[1]
    for i, (t, pos) in enumerate(zip(times, positions)):
        assert t["rate"] == RATE and t["nanos"] == pytest.approx(pos / RATE * 1e9)
        assert t["ppq"] == pytest.approx(ppq(pos, tempo_map), rel=1e-12)
        assert t["tempo"] == tempo_at(pos, tempo_map)
        assert t["bar"] == pytest.approx(math.floor(t["ppq"] / bar) * bar)
        assert (t["num"], t["den"]) == signature
        # Playing throughout; changed only in the first piece after the jump to start.
        assert t["flags"] == VALID | PLAYING | (CHANGED if i == 0 else 0)
        assert (t["cycle"], t["smpte"], t["clock"]) == ("0,0", "0,0", 0)


@both
def test_bars_start_on_the_signature(fixtures_dir, recording, isolated):
    # Fast enough that bars of 3/8 (1.5 quarter notes) pass within the render.
    plugin = timed(fixtures_dir, isolated)
    recording.skip_past()
    plugin.process(np.zeros((2, 16 * PIECE), "f"), tempo=2000.0, time_signature=(3, 8))
    times = recording.entries("time")
    starts = sorted({t["bar"] for t in times})
    assert starts == [1.5 * k for k in range(len(starts))] and len(starts) >= 4
    assert all(t["bar"] <= t["ppq"] < t["bar"] + 1.5 for t in times)


@both
def test_the_pull_chain_plays_120_bpm_until_set_tempo(fixtures_dir, recording, isolated):
    plugin = timed(fixtures_dir, isolated)
    recording.skip_past()
    for n in (300, 300, 100):
        plugin._grabdata(n)
    plugin.set_tempo(75.0, time_signature=(7, 8))
    plugin._grabdata(200)
    # A render plays its own tempo and stops; the pull chain goes on where it was, at its own.
    plugin.process(np.zeros((2, 100), "f"), tempo=200.0, start=10)
    plugin._grabdata(50)
    times = recording.entries("time")
    assert [(t["pos"], t["tempo"], t["num"], t["den"], t["flags"]) for t in times] == [
        (0, 120, 4, 4, VALID | PLAYING | CHANGED),
        (300, 120, 4, 4, VALID | PLAYING),
        (600, 120, 4, 4, VALID | PLAYING),
        (700, 75, 7, 8, VALID | PLAYING | CHANGED),
        (10, 200, 4, 4, VALID | PLAYING | CHANGED),
        (900, 75, 7, 8, VALID | PLAYING | CHANGED),
    ]
    assert times[3]["ppq"] == pytest.approx(700 / RATE * 75 / 60)


def test_the_pull_chain_plays_at_the_devices_position(server, fixtures_dir, tmp_path):
    # Pulled on its own first, the plug-in's own count reaches 1000; on the
    # device it plays from the device's position, a buffer further each tick.
    log = tmp_path / "recorder.log"
    env = {**server.env(), "SONDREL_RECORDER_LOG": str(log)}
    run_child(f"""
        plugin = sondrel.VstPlugin(dll={str(fixtures_dir / 'timed.so')!r})
        plugin.setinput(Blocks(np.ones(100000, dtype="f")))
        plugin._grabdata(1000)
        d = sondrel.PaAudioDevice(nframes=256)
        d.attach(plugin)
        d._tick()
        d._tick()
        report(None)
    """, env)
    times = [dict(field.split("=") for field in line.split()[1:])
             for line in log.read_text().splitlines() if line.startswith("time ")]
    assert [(int(t["pos"]), float(t["tempo"]), int(t["flags"])) for t in times] == [
        (0, 120, VALID | PLAYING | CHANGED),  # one piece: the plug-in is told the longer block first
        (0, 120, VALID | PLAYING | CHANGED),  # the device's position, a jump back from 1000
        (256, 120, VALID | PLAYING),
    ]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"tempo": 0}, ValueError, "tempo must be a number of beats a minute from 1 to 10000, not 0"),
    ({"tempo": -90.0}, ValueError, "tempo must be a number of beats a minute from 1 to 10000, not -90.0"),
    ({"tempo": float("nan")}, ValueError, "tempo must be a number of beats a minute from 1 to 10000, not nan"),
    ({"tempo": 0.999}, ValueError, "tempo must be a number of beats a minute from 1 to 10000, not 0.999"),
    ({"tempo": 10000.001}, ValueError, "tempo must be a number of beats a minute from 1 to 10000, not 10000.001"),
    ({"tempo": 1e308}, ValueError, "tempo must be a number of beats a minute from 1 to 10000, not 1e+308"),
    ({"tempo": "fast"}, TypeError, "tempo must be a number or a list of (frame, bpm) pairs, not str"),
    ({"tempo": []}, ValueError, "a tempo map holds at least one (frame, bpm) pair"),
    ({"tempo": [(0, 120), 5]}, ValueError, "tempo map point 1 is not a (frame, bpm) pair: 5"),
    ({"tempo": [(0.5, 120)]}, ValueError, "tempo map point 0 is not a (frame, bpm) pair: (0.5, 120)"),
    ({"tempo": [(0, 120), (100, math.inf)]}, ValueError,
     "tempo map point 1: tempo must be a number of beats a minute from 1 to 10000, not inf"),
    ({"tempo": [(0, 120), (100, 1e308)]}, ValueError, "tempo map point 1: tempo must be a number of beats a minute from 1 to 10000, not 1e+308"),
    ({"tempo": [(0, 120), (100, 90), (100, 60)]}, ValueError,
     "tempo map point 2: frame 100 must come after the frame before (100)"),
    ({"tempo": [(-5, 120)]}, ValueError, "tempo map point 0: frame -5 must be 0 to 9007199254740992"),
    ({"tempo": [(0, 120), (2 ** 53 + 1, 90)]}, ValueError,
     "tempo map point 1: frame 9007199254740993 must be 0 to 9007199254740992"),
    ({"time_signature": (0, 4)}, ValueError, "time_signature must be (numerator, denominator), numerator 1 to 256 "
                                             "and denominator 1, 2, 4, 8, 16, 32 or 64, not (0, 4)"),
    ({"time_signature": (4, 6)}, ValueError, "not (4, 6)"),
    ({"time_signature": (4, 128)}, ValueError, "not (4, 128)"),
    ({"time_signature": (257, 4)}, ValueError, "not (257, 4)"),
    ({"time_signature": 4}, ValueError, "not 4"),
    ({"time_signature": (4, 4, 4)}, ValueError, "not (4, 4, 4)"),
    ({"start": -1}, ValueError, "start must be a frame, 0 to 9007199254740992, not -1"),
    ({"start": 1.5}, ValueError, "start must be a frame, 0 to 9007199254740992, not 1.5"),
    ({"start": 2 ** 53 + 1}, ValueError, "start must be a frame, 0 to 9007199254740992, not 9007199254740993"),
    ({"start": 2 ** 64}, ValueError, "start must be a frame, 0 to 9007199254740992, not 18446744073709551616"),
])
def test_process_refuses_a_bad_tempo(fixtures_dir, recording, kwargs, error, message):
    plugin = timed(fixtures_dir, False)
    recording.skip_past()
    with pytest.raises(error) as caught:
        plugin.process(np.zeros((2, 10), "f"), **kwargs)
    assert str(caught.value).startswith("VstPlugin.process: ") and str(caught.value).endswith(message)
    assert not recording.entries("replacing")  # nothing was rendered


@pytest.mark.parametrize("args, error, message", [
    ((0,), ValueError, "VstPlugin.set_tempo: bpm must be a number of beats a minute from 1 to 10000, not 0"),
    ((1e308,), ValueError, "VstPlugin.set_tempo: bpm must be a number of beats a minute from 1 to 10000, not 1e+308"),
    (([(0, 120)],), TypeError, "VstPlugin.set_tempo: bpm must be a number, not list"),
    ((120, (3, 5)), ValueError, "VstPlugin.set_tempo: time_signature must be (numerator, denominator), "
                                "numerator 1 to 256 and denominator 1, 2, 4, 8, 16, 32 or 64, not (3, 5)"),
])
def test_set_tempo_refuses_a_bad_tempo(fixtures_dir, args, error, message):
    plugin = timed(fixtures_dir, False)
    with pytest.raises(error) as caught:
        plugin.set_tempo(*args)
    assert str(caught.value) == message


def test_numbers_of_any_kind_are_taken(fixtures_dir, recording):
    plugin = timed(fixtures_dir, False)
    recording.skip_past()
    plugin.process(np.zeros((2, 10), "f"), tempo=np.float32(90), time_signature=[np.int64(3), 4], start=np.int64(7))
    plugin.process(np.zeros((2, 10), "f"), tempo=[[np.int32(0), 60], (5, np.float64(30.5))])
    assert [(t["pos"], t["tempo"], t["num"]) for t in recording.entries("time")] == [(7, 90, 3), (0, 60, 4)]


def test_a_synced_delay_follows_the_tempo():
    # ZamDelay (zam-plugins) with "Sync BPM" on delays by a note of the host's
    # tempo: "Divisor" 3 is a quarter note, 0.5 s at 120 bpm and 1 s at 60.
    # Its impulse response shows the echo there, fully wet, the filter open:
    # rendered with process(), and pulled through the chain (120 bpm until set_tempo).
    got = child_result(f"""
import json
import numpy as np
import sondrel

class Source(sondrel.AudioLoop):
    def __init__(self, data):
        self.data, self.pos = data, 0
    def _grabdata(self, leng):
        out = self.data[self.pos:self.pos + leng]
        self.pos += len(out)
        return out

p = sondrel.VstPlugin(dll={ZAM_DELAY!r})
names = [p.param_name(i) for i in range(p.num_params())]
for name, value in [("Sync BPM", 1.0), ("Divisor", 0.5), ("LPF", 1.0), ("Dry/Wet", 1.0), ("Feedback", 0.0)]:
    p.set_param(names.index(name), value)
divisor = p.param_display(names.index("Divisor"))
impulse = np.zeros(2 * 44100 + 1024, "f")
impulse[100] = 1.0
rendered, pulled = {{}}, {{}}
for bpm in (120, 60, 90):
    p.reset()
    rendered[bpm] = int(np.argmax(np.abs(p.process(impulse, tempo=bpm)[0]))) - 100
for bpm in (None, 60):
    if bpm:
        p.set_tempo(bpm)
    p.reset()
    p.setinput(Source(impulse))
    out = np.concatenate([p._grabdata(512) for _ in range(len(impulse) // 512)])
    pulled[bpm or "default"] = int(np.argmax(np.abs(out))) - 100
print("RESULT " + json.dumps([divisor.strip(), rendered, pulled]))
""")
    assert got == ["3", {"120": 22050, "60": 44100, "90": 29400}, {"default": 22050, "60": 44100}]
