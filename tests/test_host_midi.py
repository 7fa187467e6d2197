"""MIDI beyond short notes in VstPlugin.process: SysEx messages (in-process and
through the isolated host process), mido messages and times in seconds, and
.mid files read by sondrel.read_midi, checked against the recorder fixture and
a real synth from the distribution (amsynth)."""

import json
import struct
import textwrap
from fractions import Fraction
from math import floor

import mido
import numpy as np
import pytest

import sondrel
from conftest import child_result, isolated_limits

AMSYNTH = "/usr/lib/vst/amsynth_vst.so"
PIECE = 512  # the block size process() goes in when nothing else says
FRAMES = 3 * PIECE


def synth(fixtures_dir, isolated=False, **kwargs):
    if isolated:
        kwargs.update(isolated=True, **isolated_limits())
    return sondrel.VstPlugin(dll=str(fixtures_dir / "synth24.so"), **kwargs)


def events_by_call(recording):
    """What the recorder got before each processing call, in order: (delta,
    bytes) of each event, a short one's 4 data bytes, a SysEx one's whole dump."""
    calls, pending = [], []
    for line in recording.lines():
        head = line.split(" ", 1)[0]
        if head in ("event", "sysex"):
            fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
            if head == "sysex":
                assert fields["size"] == "48" and fields["flags"] == "0"
                data = bytes.fromhex(fields["data"])
                assert len(data) == int(fields["bytes"])
            else:
                data = bytes(int(b, 16) for b in line.split("data=")[1].split()[:4])
            pending.append((int(fields["delta"]), data))
        elif head == "replacing":
            calls.append(pending)
            pending = []
    return calls


def expected_calls(midi, pieces=3):
    """events_by_call for midi of (frame, bytes): by piece, in frame order (a stable sort)."""
    want = [[] for _ in range(pieces)]
    for frame, message in sorted(midi, key=lambda e: e[0]):
        data = bytes(message)
        want[frame // PIECE].append((frame % PIECE, data if data[0] == 0xF0 else data.ljust(4, b"\0")))
    return want


LONGEST = b"\xf0" + bytes(range(128)) * 511 + bytes(126) + b"\xf7"  # 64 KiB, every data value
MIXED = [(PIECE + 7, b"\xf0\x7e\x7f\x09\x01\xf7"), (0, b"\x90\x40\x7f"), (PIECE + 7, b"\x90\x43\x50"),
         (PIECE - 1, b"\xf0\xf7"), (2 * PIECE, LONGEST), (2 * PIECE, b"\x80\x40\x00"),
         (PIECE + 7, bytearray(b"\xf0\x43\x10\x4c\x00\x00\x7e\x00\xf7"))]


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
def test_sysex_reaches_the_plugin_with_its_bytes_in_order_with_the_notes(fixtures_dir, recording, isolated):
    assert len(LONGEST) == 65536
    plugin = synth(fixtures_dir, isolated)
    recording.skip_past()
    plugin.process(np.zeros((1, FRAMES), "f"), midi=MIXED)
    assert events_by_call(recording) == expected_calls(MIXED)
    # Notes sent alone still reach it, before the next piece.
    recording.skip_past()
    plugin.send_midi(1, 60, 0, 100)
    plugin.process(np.zeros((1, PIECE), "f"), midi=[(3, b"\xf0\x01\xf7")])
    assert [len(c) for c in events_by_call(recording)] == [2]
    assert [d for _, d in events_by_call(recording)[0]] == [b"\x90\x3c\x64\x00", b"\xf0\x01\xf7"]


class Message:
    """An object with .time and .bytes(), as mido's messages are."""

    def __init__(self, time, data):
        self.time, self.data = time, data

    def bytes(self):
        return self.data


@pytest.mark.parametrize("bad, error, text", [
    ((5, b""), ValueError, "MIDI event 1: a short message is 1 to 3 bytes, this one is 0"),
    ((5, b"\xf0"), ValueError, "MIDI event 1: a SysEx message ends with F7"),
    ((5, b"\xf0\x01\x02"), ValueError, "MIDI event 1: a SysEx message ends with F7"),
    ((5, LONGEST[:-1] + b"\x00\xf7"), ValueError, "MIDI event 1: a SysEx message is at most 65536 bytes, "
                                                   "this one is 65537"),
    ((5, b"\xf0\x01\x90\xf7"), ValueError, "MIDI event 1: SysEx byte 2 is 90; data bytes are below 80"),
    ((5, [0xf0, 1, 0xf7]), ValueError, r"MIDI event 1: message is not bytes \(got list\)"),
    (Message(5, "abc"), TypeError, r"MIDI event 1: Message.bytes\(\) gave str, not a list of bytes"),
    (Message(5, [0x90, 300, 1]), ValueError, r"MIDI event 1: Message.bytes\(\) gave a value outside 0..255"),
    (Message(5, [0xf0, 1]), ValueError, "MIDI event 1: a SysEx message ends with F7"),
    (Message(0.5, [0x90, 64, 1]), ValueError, r"MIDI event 1: time is not an int \(got float\); times in seconds "
                                               r"need midi_seconds=True"),
    (Message(FRAMES, [0x90, 64, 1]), ValueError, f"MIDI event 1: time {FRAMES} is outside 0..{FRAMES - 1}"),
    (Message, ValueError, r"MIDI event 1 is not a \(frame, bytes\) pair"),
])
def test_bad_messages_are_refused_before_anything_is_processed(fixtures_dir, recording, bad, error, text):
    plugin = synth(fixtures_dir)
    recording.skip_past()
    with pytest.raises(error, match="VstPlugin.process: " + text):
        plugin.process(np.zeros((1, FRAMES), "f"), midi=[(0, b"\x90\x40\x7f"), bad])
    assert not recording.entries("event") and not recording.entries("replacing")


@pytest.mark.parametrize("bad, error, text", [
    (("0.5", b"\x90"), TypeError, r"MIDI event 1: time is not a number of seconds \(got str\)"),
    ((float("nan"), b"\x90"), ValueError, r"MIDI event 1: time nan s is outside the audio's 0..0.0319\d* s"),
    ((-0.001, b"\x90"), ValueError, r"MIDI event 1: time -0.001 s is outside"),
    ((FRAMES / 48000, b"\x90"), ValueError, r"MIDI event 1: time 0.032 s is outside"),
    (Message(1e300, [0x90, 64, 1]), ValueError, r"MIDI event 1: time 1e\+300 s is outside"),
])
def test_bad_times_in_seconds_are_refused(fixtures_dir, recording, bad, error, text):
    plugin = synth(fixtures_dir, samplerate=48000)
    recording.skip_past()
    with pytest.raises(error, match="VstPlugin.process: " + text):
        plugin.process(np.zeros((1, FRAMES), "f"), midi=[(0.0, b"\x90\x40\x7f"), bad], midi_seconds=True)
    assert not recording.entries("event") and not recording.entries("replacing")


def as_mido(midi, scale=1):
    return [mido.Message.from_bytes(list(m), time=f * scale) for f, m in midi]


def test_mido_messages_and_seconds_reach_the_plugin_as_frames_do(fixtures_dir, recording):
    rate = 48000  # the instance's own, not the default
    frames = [(PIECE + 7, b"\xf0\x7e\x7f\x09\x01\xf7"), (0, b"\x90\x40\x7f"), (PIECE + 7, b"\x90\x43\x50"),
              (PIECE - 1, b"\xc0\x05"), (2 * PIECE + 100, b"\x80\x40\x00"), (FRAMES - 1, b"\xf8")]
    plugin = synth(fixtures_dir, samplerate=rate)
    forms = {
        "pairs": (frames, False),
        "mido": (as_mido(frames), False),
        "seconds": ([(f / rate, m) for f, m in frames], True),
        "mido seconds": (as_mido(frames, 1 / rate), True),
        # Rounded to the nearest frame, from either side.
        "nearly": ([((f + (0.45 if f < FRAMES - 1 else -0.45)) / rate, m) for f, m in frames], True),
        "mixed": ([frames[0], *as_mido(frames[1:3]), *frames[3:]], False),
    }
    got = {}
    for name, (midi, seconds) in forms.items():
        recording.skip_past()
        plugin.process(np.zeros((1, FRAMES), "f"), midi=midi, midi_seconds=seconds)
        got[name] = events_by_call(recording)
    assert got == {name: expected_calls(frames) for name in forms}
    # Just past half a frame goes to the next one.
    recording.skip_past()
    plugin.process(np.zeros((1, FRAMES), "f"), midi=[((PIECE - 0.45) / rate, b"\xf8")], midi_seconds=True)
    assert events_by_call(recording)[1] == [(0, b"\xf8\0\0\0")]


# ---- .mid files

TPB = 480


def song(path):
    """A type 1 file: a tempo track (120 bpm, then 90 from beat 2, 150 from beat
    5), a melody with a SysEx message, and a bass line on channel 2; returns
    the file's events as (tick, track, bytes) in the order a player meets them."""
    events = {0: [(0, mido.MetaMessage("set_tempo", tempo=500000)), (960, mido.MetaMessage("set_tempo", tempo=666667)),
                  (2400, mido.MetaMessage("set_tempo", tempo=400000))],
              1: [(0, mido.Message("note_on", note=60, velocity=100)),
                  (479, mido.Message("note_off", note=60)),
                  (960, mido.Message("note_on", note=64, velocity=90)),
                  (1200, mido.Message("sysex", data=[0x7e, 0x7f, 0x09, 0x01])),
                  (1440, mido.Message("note_off", note=64)),
                  (1441, mido.Message("control_change", control=7, value=90)),
                  (2400, mido.Message("note_on", note=67, velocity=110)),
                  (3000, mido.Message("note_off", note=67))],
              2: [(0, mido.Message("program_change", channel=1, program=3)),
                  (480, mido.Message("note_on", channel=1, note=36, velocity=120)),
                  (1440, mido.Message("note_off", channel=1, note=36)),
                  (2400, mido.Message("note_on", channel=1, note=43, velocity=120)),
                  (2999, mido.Message("note_off", channel=1, note=43))]}
    f = mido.MidiFile(type=1, ticks_per_beat=TPB)
    for k, track_events in events.items():
        track = mido.MidiTrack([mido.MetaMessage("track_name", name=f"track {k}")])
        now = 0
        for tick, message in track_events:
            track.append(message.copy(time=tick - now))
            now = tick
        f.tracks.append(track)
    f.save(path)
    return sorted(((t, k, bytes(m.bytes())) for k, evs in events.items() for t, m in evs if not m.is_meta),
                  key=lambda e: e[0])


def frame_of(tick, rate, bpm=None):
    """The tempo map of song() (or one fixed bpm), worked out apart from read_midi."""
    if bpm is not None:
        seconds = Fraction(tick, TPB) * Fraction(60) / Fraction(bpm)
    else:
        spans = [(0, 500000), (960, 666667), (2400, 400000)]
        seconds = Fraction(0)
        for (start, tempo), (end, _) in zip(spans, spans[1:] + [(10 ** 9, 0)]):
            seconds += Fraction(max(0, min(tick, end) - start), TPB) * Fraction(tempo, 10 ** 6)
    return floor(seconds * rate + Fraction(1, 2))


@pytest.mark.parametrize("rate, bpm", [(44100, None), (48000, None), (44100, 100), (22050, 97.5)])
def test_read_midi_follows_the_tempo_map_and_merges_the_tracks(tmp_path, rate, bpm):
    path = tmp_path / "song.mid"
    played = song(path)
    got = sondrel.read_midi(path, rate, tempo=bpm)
    assert got == [(frame_of(t, rate, bpm), m) for t, _, m in played]
    assert all(type(f) is int and type(m) is bytes for f, m in got)
    if bpm is None:
        assert got[played.index(next(p for p in played if p[0] == 960))][0] == rate  # beat 2 at one second
    assert sondrel.read_midi(str(path), rate, bpm) == got


@pytest.mark.parametrize("args, text", [
    ((0,), "samplerate must be a positive number"),
    ((float("inf"),), "samplerate must be a positive number"),
    ((44100, 0), "tempo must be a positive number of beats a minute"),
    ((44100, -120), "tempo must be a positive number of beats a minute"),
])
def test_read_midi_refuses_a_bad_rate_or_tempo(tmp_path, args, text):
    path = tmp_path / "song.mid"
    song(path)
    with pytest.raises(ValueError, match="read_midi: " + text):
        sondrel.read_midi(path, *args)


def smpte_division(fps, per_frame):
    """The header's division for SMPTE time: -fps in the high byte, ticks a frame in the low."""
    return struct.unpack(">h", bytes([256 - fps, per_frame]))[0]


@pytest.mark.parametrize("fps, per_frame, frames_a_second, rate", [
    (24, 40, Fraction(24), 44100),
    (25, 40, Fraction(25), 48000),
    (29, 80, Fraction(30000, 1001), 44100),  # 30 drop-frame
    (30, 100, Fraction(30), 96000),
])
def test_read_midi_reads_smpte_time_to_exact_frames(tmp_path, fps, per_frame, frames_a_second, rate):
    ticks = [0, 1, per_frame, 7 * per_frame + 3, 3600 * fps * per_frame + 11]  # the last an hour in
    track = mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=250000)])  # beats: nothing here follows them
    for i, (at, before) in enumerate(zip(ticks, [0] + ticks)):
        track.append(mido.Message("note_on", note=40 + i, velocity=64, time=at - before))
    path = tmp_path / "smpte.mid"
    mido.MidiFile(type=0, ticks_per_beat=smpte_division(fps, per_frame), tracks=[track]).save(path)
    got = sondrel.read_midi(path, rate)
    seconds = [Fraction(t) / (frames_a_second * per_frame) for t in ticks]
    assert got == [(floor(s * rate + Fraction(1, 2)), bytes([0x90, 40 + i, 64])) for i, s in enumerate(seconds)]
    with pytest.raises(ValueError, match="is timed in SMPTE frames, not beats: a tempo does not apply to it"):
        sondrel.read_midi(path, rate, tempo=120)


def midi_bytes(division=TPB, track=b"\x00\x90\x3c\x40\x00\xff\x2f\x00", length=None):
    """A type 0 file: its header with division, one track of these bytes (its length as given)."""
    size = len(track) if length is None else length
    return (b"MThd" + struct.pack(">IhhH", 6, 0, 1, division & 0xFFFF) + b"MTrk" + struct.pack(">I", size) + track)


@pytest.mark.parametrize("data, what", [
    (midi_bytes(division=0), "has a time division of 0 ticks a beat"),
    (midi_bytes(division=smpte_division(23, 40)), "has an SMPTE time division of 23 frames a second (24, 25, 29 or 30)"),
    (midi_bytes(division=smpte_division(25, 0)), "has an SMPTE time division of 0 ticks a frame"),
    (midi_bytes()[:26], "is not a readable MIDI file: ends early"),  # inside the track
    (midi_bytes()[:10], "is not a readable MIDI file: ends early"),  # inside the header
    (midi_bytes(length=100), "is not a readable MIDI file: ends early"),  # a track longer than the file
    (b"RIFF" + midi_bytes()[4:], "is not a readable MIDI file: MThd not found. Probably not a MIDI file"),
    (midi_bytes(track=b"\x00\x3c\x40"), "is not a readable MIDI file: running status without last_status"),
    (midi_bytes(track=b"\x00\x90\x3c\xc0\x00\xff\x2f\x00"), "is not a readable MIDI file: data byte must be "
                                                                "in range 0..127"),
    (midi_bytes(track=b"\x00\xff\x51\x01\x07\x00\xff\x2f\x00"), "is not a readable MIDI file: a message holds fewer "
                                                                     "bytes than its kind needs"),  # a tempo of 1 byte
    (midi_bytes(track=b"\x00\xff\x59\x02\x09\x00\x00\xff\x2f\x00"), "is not a readable MIDI file: Could not decode key "
                                                                                "with 9 sharps and mode 0"),
    (b"", "is not a readable MIDI file: ends early"),
], ids=["division 0", "23 fps", "0 ticks a frame", "cut in the track", "cut in the header", "track too long",
        "not MThd", "running status first", "data byte 0xc0", "short tempo", "9 sharps", "empty"])
def test_read_midi_refuses_a_malformed_file_naming_it(tmp_path, data, what):
    path = tmp_path / "bad.mid"
    path.write_bytes(data)
    with pytest.raises(ValueError) as caught:
        sondrel.read_midi(path, 44100)
    assert str(caught.value).startswith(f"read_midi: {str(path)!r} {what}")


def test_read_midi_passes_the_file_systems_own_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        sondrel.read_midi(tmp_path / "absent.mid", 44100)


RENDER_SCRIPT = """
    import json, mido, numpy, sondrel
    pairs = [(f, bytes.fromhex(m)) for f, m in {pairs!r}]
    audio = numpy.zeros((0, pairs[-1][0] + 22050), "f")
    def render(midi, **kwargs):
        return sondrel.VstPlugin(dll={path!r}).process(audio, midi=midi, **kwargs)
    want = render(pairs)
    forms = [render(sondrel.read_midi({song!r}, 44100)),
             render([mido.Message.from_bytes(list(m), time=f / 44100) for f, m in pairs], midi_seconds=True)]
    print("RESULT " + json.dumps([float(numpy.abs(want).max())] + [bool(numpy.array_equal(want, o)) for o in forms]))
"""


def test_a_midi_file_renders_through_a_real_synth_as_its_events_do(tmp_path):
    path = tmp_path / "song.mid"
    pairs = [(frame_of(t, 44100), m.hex()) for t, _, m in song(path)]
    peak, *same = child_result(textwrap.dedent(RENDER_SCRIPT).format(pairs=pairs, path=AMSYNTH, song=str(path)),
                               timeout=300)
    assert peak > 0.01
    assert same == [True, True]


def test_read_midi_without_mido_says_what_to_install(tmp_path):
    found = child_result(textwrap.dedent(f"""
        import json, sys
        sys.modules["mido"] = None  # as if never installed
        import sondrel
        try:
            sondrel.read_midi({str(tmp_path / "song.mid")!r}, 44100)
        except ImportError as e:
            print("RESULT " + json.dumps(str(e)))
    """))
    assert found == "read_midi needs the mido package: pip install sondrel[midi]"


def test_a_message_that_empties_its_list_changes_nothing_sent(fixtures_dir, recording):
    midi = []

    class Emptying(Message):
        def bytes(self):
            midi.clear()  # what the events were read from goes while they are read
            return [0x90, 0x40, 0x7f]

    midi += [Emptying(0, None), (1, b"\xf8"), [2, bytearray(b"\xf0\x01\xf7")]]
    plugin = synth(fixtures_dir)
    recording.skip_past()
    plugin.process(np.zeros((1, FRAMES), "f"), midi=midi)
    assert events_by_call(recording) == [[(0, b"\x90\x40\x7f\0"), (1, b"\xf8\0\0\0"), (2, b"\xf0\x01\xf7")], [], []]
