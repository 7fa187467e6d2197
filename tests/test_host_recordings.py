"""Whole recordings through a plug-in: VstPlugin.process with every channel and
timed MIDI, calls from several threads, and state and preset files. Checked
against the recorder fixture, a native host that drives the plug-in block by
block (fixtures/reference_host), and real plug-ins from the distribution (each in
its own interpreter, since some start threads or print when loaded)."""

import re
import struct
import subprocess
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest
import soundfile

import sondrel
from conftest import child_result
from sound_files import run_tool

ZAM = "/usr/lib/vst/ZamCompX2-vst.so"
DPF_EQ = "/usr/lib/vst/3BandEQ-vst.so"
DPF_PAN = "/usr/lib/vst/PingPongPan-vst.so"
LSP = "/usr/lib/vst/lsp-plugins/compressor-stereo.so"
IEM_EQ = "/usr/lib/x86_64-linux-gnu/iem-plugin-suite/vst/libMultiEQ.so"
KARS = "/usr/lib/vst/Kars-vst.so"
NEKOBI = "/usr/lib/vst/Nekobi-vst.so"  # a synth that plays a note alike each time
ZYN = "/usr/lib/vst/ZynAddSubFX.so"

# The block size a plug-in is told at load when neither it nor a device says
# otherwise: process() goes in pieces this long.
PIECE = 512
FRAMES = 2 * PIECE + 113  # two whole pieces and a short one


def gain(c):
    """The recorder's output c carries its input scaled by this."""
    return 1.0 / 2 ** (c + 1)


def run_child(script, **values):
    return child_result(textwrap.dedent(script).format(**values), timeout=300)


def recorded(tmp_path, channels, seconds=2.6):
    """A recording made by sox: a rising sweep in each channel, plucked on top so
    the level moves, read back with soundfile as (channels, frames) float32."""
    path = tmp_path / f"recording{channels}.wav"
    tones = [f"sine {220 * (c + 1)}-{880 * (c + 1)}" for c in range(channels)]
    run_tool("sox", "-n", "-r", 44100, "-c", channels, "-b", 32, "-e", "floating-point", path,
             "synth", seconds, *" ".join(tones).split(), "tremolo", 3, 80, "vol", 0.8)
    data, rate = soundfile.read(path, dtype="float32", always_2d=True)
    assert rate == 44100 and data.shape[1] == channels
    return path, np.ascontiguousarray(data.T)


# ---- every channel, against a native host driving the plug-in block by block

@pytest.mark.parametrize("family, path, channels", [
    ("ZAM", ZAM, 2),
    ("DPF", DPF_EQ, 2),
    ("LSP", LSP, 2),
    ("IEM", IEM_EQ, 4),   # 64 inputs: the channels past the recording's four are silent
], ids=["ZamCompX2", "3BandEQ", "compressor-stereo", "MultiEQ-4of64"])
def test_process_equals_the_plugin_driven_block_by_block(fixtures_dir, tmp_path, family, path, channels):
    assert Path(path).is_file(), f"{family} plug-in {path} is not installed"
    wav, audio = recorded(tmp_path, channels)
    raw_in, ours, theirs = tmp_path / "in.f32", tmp_path / "ours.npy", tmp_path / "theirs.f32"
    audio.tofile(raw_in)
    run_child("""
        import numpy, soundfile, sondrel
        data, rate = soundfile.read({wav!r}, dtype="float32", always_2d=True)
        plugin = sondrel.VstPlugin(dll={path!r})
        numpy.save({ours!r}, plugin.process(numpy.ascontiguousarray(data.T), compensate=False))
        print("RESULT 1")
    """, wav=str(wav), path=path, ours=str(ours))
    done = subprocess.run([fixtures_dir / "reference_host", path, str(PIECE), str(channels), raw_in, theirs],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    got = np.load(ours)
    want = np.fromfile(theirs, dtype="f").reshape(got.shape[0], -1)
    assert got.shape == want.shape and got.shape[1] == audio.shape[1]
    assert np.abs(got).max() > 0.05  # not silent
    for c in range(got.shape[0]):
        assert np.array_equal(got[c], want[c]), f"channel {c} differs"


# ---- the recorder: channels, pieces, the entry used

@pytest.mark.parametrize("fixture, given, entry", [
    ("recorder", 2, "replacing"),
    ("recorder", 1, "replacing"),     # one channel feeds every input
    ("recorder", None, "replacing"),  # a 1-D array is one channel
    ("wide", 1, "replacing"),         # 4 inputs, 6 outputs, only processReplacing
    ("wide", 2, "replacing"),         # inputs past those given are silent
    ("wide", 4, "replacing"),
    ("mono", 1, "process"),     # no processReplacing: process into zeroed outputs
    ("mono", None, "process"),
])
def test_process_gives_every_output_channel_in_pieces(fixtures_dir, recording, fixture, given, entry):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / f"{fixture}.so"))
    nin, nout = plugin.num_inputs(), plugin.num_outputs()
    rng = np.random.default_rng(1)
    audio = rng.uniform(-1, 1, (given or 1, FRAMES)).astype("f")
    if given is None:
        audio = audio[0]
    kept = audio.copy()
    recording.skip_past()
    out = plugin.process(audio)
    assert out.dtype == np.float32 and out.shape == (nout, FRAMES)
    # One channel feeds every input, more feed the first inputs and those past
    # them are silent; outputs past the inputs carry the last input.
    rows = audio.reshape(-1, FRAMES)
    full = np.zeros((nin, FRAMES), "f")
    full[:rows.shape[0] if rows.shape[0] > 1 else nin] = rows
    for c in range(nout):
        np.testing.assert_array_equal(out[c], full[min(c, nin - 1)] * np.float32(gain(c)))
    np.testing.assert_array_equal(audio, kept)  # the plug-in wrote over its copy only
    calls = recording.entries(entry)
    assert [c["frames"] for c in calls] == [PIECE, PIECE, FRAMES - 2 * PIECE]
    # The pieces are the block size told at load: nothing is told anew (effSetBlockSize, effMainsChanged).
    assert not [d for d in recording.dispatches() if d[0] in (11, 12)]


@pytest.mark.parametrize("audio, error, text", [
    (np.zeros((3, 10), "f"), ValueError, "VstPlugin.process: audio has 3 channels, the plug-in takes 2"),
    (np.zeros((10, 2)), ValueError, r"audio of shape (10, 2) is (frames, channels); the plug-in takes 2 channels "
                                    r"as (channels, frames): pass audio.T"),
    (np.zeros((10, 1), "i2"), ValueError, r"audio of shape (10, 1) is (frames, channels)"),
    (np.zeros((2, 10), "c8"), TypeError, "audio must be a real float or integer array, not complex64"),
    (np.zeros((2, 10), bool), TypeError, "audio must be a real float or integer array, not bool"),
    (np.zeros((1, 2, 10), "f"), TypeError, "Float array required"),
    ([[0.0] * 10], TypeError, "ndarray"),
])
def test_process_refuses_audio_it_cannot_take(fixtures_dir, audio, error, text):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        plugin.process(audio)


# How an instrument is told how long to render: each gives what zero channels
# of that length give.
LENGTHS = {
    "frames": ({"frames": 30000}, 30000),
    "seconds": ({"seconds": 0.5}, 22050),
    "seconds rounded to a frame": ({"seconds": 1 / 3}, 14700),
}


@pytest.mark.parametrize("chained", [False, True], ids=["process", "chain"])
@pytest.mark.parametrize("case", LENGTHS)
def test_an_instrument_renders_for_frames_or_seconds_without_audio(case, chained):
    keywords, frames = LENGTHS[case]
    notes = [(0, b"\x90\x3c\x64"), (10000, b"\x80\x3c\x00")]

    def synth():
        plugin = sondrel.VstPlugin(dll=NEKOBI)
        return sondrel.Chain([plugin]) if chained else plugin

    out = synth().process(midi=notes, **keywords)
    want = synth().process(np.zeros((0, frames), "f"), midi=notes)
    assert out.shape == (1, frames) and np.abs(out).max() > 0.01
    np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("call, error, text", [
    (lambda p: p.process(np.zeros(100, "f")), ValueError,
     "VstPlugin.process: the plug-in has no audio inputs: pass frames=n or seconds=s (and midi=) for the "
     "length to render, not audio"),
    (lambda p: p.process(np.zeros((2, 100), "f")), ValueError,
     "VstPlugin.process: the plug-in has no audio inputs: pass frames=n"),
    (lambda p: sondrel.Chain([p]).process(np.zeros(100, "f")), ValueError,
     "Chain.process: the first plug-in has no audio inputs: pass frames=n or seconds=s"),
    (lambda p: p.process(), TypeError,
     "VstPlugin.process: no audio: pass audio (channels, frames), or frames=n or seconds=s to render that long "
     "without input"),
    (lambda p: p.process(np.zeros((0, 10), "f"), frames=10), TypeError,
     "VstPlugin.process: give audio, or frames or seconds for a render without it, not both"),
    (lambda p: p.process(frames=10, seconds=1.0), TypeError, "VstPlugin.process: give frames or seconds, not both"),
    (lambda p: p.process(frames=-1), ValueError, "VstPlugin.process: frames must be an int of 0 to 2147483647 (got -1)"),
    (lambda p: p.process(frames=2 ** 31), ValueError,
     "VstPlugin.process: frames must be an int of 0 to 2147483647 (got 2147483648)"),
    (lambda p: p.process(frames=1.5), ValueError,
     "VstPlugin.process: frames must be an int of 0 to 2147483647 (got 1.5)"),
    (lambda p: p.process(seconds=-1), ValueError, "VstPlugin.process: seconds must be 0 to 48695.0 (got -1)"),
    (lambda p: p.process(seconds="1"), ValueError, "VstPlugin.process: seconds must be 0 to 48695.0 (got '1')"),
    (lambda p: p.process(frames=2 ** 31 - 100, tail=1), ValueError,
     "VstPlugin.process: a render of 2147483548 frames, at most 2147439547 are taken at once"),
])
def test_a_render_without_audio_says_what_to_pass(call, error, text):
    with pytest.raises(error, match="^" + re.escape(text)):
        call(sondrel.VstPlugin(dll=NEKOBI))


def test_instrument_without_inputs_takes_no_channels(fixtures_dir):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    out = plugin.process(np.zeros((0, 1000), "f"))
    assert out.shape == (2, 1000) and not out.any()
    assert plugin.process(np.zeros((2, 0), "f")).shape == (2, 0)


# ---- timed MIDI

def events_by_call(recording, entry="replacing"):
    """The events the plug-in got before each processing call, in order."""
    calls, pending = [], []
    for line in recording.lines():
        head = line.split(" ", 1)[0]
        if head == "event":
            pending.append(recording_fields(line))
        elif head == entry:
            calls.append(pending)
            pending = []
    return calls


def recording_fields(line):
    fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
    data = line.split("data=")[1].split()[:4]
    return int(fields["delta"]), bytes(int(b, 16) for b in data)


def test_timed_midi_reaches_each_piece_with_its_offset(fixtures_dir, recording):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "synth24.so"))
    midi = [(FRAMES - 1, b"\x80\x40\x00"), (0, b"\x90\x40\x7f"), (PIECE, b"\xb0\x07\x64"),
            (PIECE - 1, b"\xc0\x05"), (PIECE + 100, b"\xf8"), (PIECE + 100, bytearray(b"\x90\x43\x50"))]
    recording.skip_past()
    plugin.process(np.zeros((1, FRAMES), "f"), midi=midi)
    want = [[] for _ in range(3)]
    for frame, message in sorted(midi, key=lambda e: e[0]):  # a stable sort: equal frames keep their order
        want[frame // PIECE].append((frame % PIECE, bytes(message).ljust(4, b"\0")))
    assert events_by_call(recording) == want
    # Each block of events was handed over just before its piece.
    heads = [l.split(" ", 1)[0] for l in recording.lines() if l.split(" ", 1)[0] in ("event", "replacing")]
    assert heads == ["event"] * 2 + ["replacing"] + ["event"] * 3 + ["replacing"] + ["event", "replacing"]


def test_notes_sent_before_reach_the_first_piece(fixtures_dir, recording):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "synth24.so"))
    plugin.send_midi(1, 60, 0, 100)
    recording.skip_past()
    plugin.process(np.zeros((1, FRAMES), "f"), midi=[(5, b"\x90\x40\x7f")])
    # The recorder counts the events it holds at each call: the earlier note and the timed one.
    assert [c["held_events"] for c in recording.entries("replacing")] == [2, 0, 0]


@pytest.mark.parametrize("bad, text", [
    ((FRAMES, b"\x90\x40\x7f"), f"MIDI event 1: frame {FRAMES} is outside 0..{FRAMES - 1}"),
    ((-1, b"\x90\x40\x7f"), "MIDI event 1: frame -1 is outside"),
    ((2 ** 80, b"\x90"), "MIDI event 1: frame .* is outside"),
    ((5, b""), "MIDI event 1: a short message is 1 to 3 bytes, this one is 0"),
    ((5, b"\x90\x40\x7f\x00"), "MIDI event 1: a short message is 1 to 3 bytes, this one is 4"),
    ((5, "\x90\x40"), r"MIDI event 1: message is not bytes \(got str\)"),
    ((5, [0x90, 64, 127]), r"MIDI event 1: message is not bytes \(got list\)"),
    ((5.0, b"\x90"), r"MIDI event 1: frame is not an int \(got float\)"),
    ((5,), r"MIDI event 1 is not a \(frame, bytes\) pair"),
    ((5, b"\x90", 0), r"MIDI event 1 is not a \(frame, bytes\) pair"),
    (None, r"MIDI event 1 is not a \(frame, bytes\) pair"),
])
def test_bad_midi_is_refused_before_anything_is_processed(fixtures_dir, recording, bad, text):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "synth24.so"))
    recording.skip_past()
    with pytest.raises(ValueError, match="VstPlugin.process: " + text):
        plugin.process(np.zeros((1, FRAMES), "f"), midi=[(0, b"\x90\x40\x7f"), bad])
    assert not recording.entries("event") and not recording.entries("replacing")


def test_midi_must_be_a_sequence(fixtures_dir):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "synth24.so"))
    with pytest.raises(TypeError, match="midi must be a sequence of"):
        plugin.process(np.zeros((1, 10), "f"), midi=5)
    # Any iterable of pairs will do.
    assert plugin.process(np.zeros((1, 10), "f"), midi=([i, b"\xf8"] for i in range(3))).shape == (2, 10)


INSTRUMENT_SCRIPT = """
    import json, numpy, sondrel
    plugin = sondrel.VstPlugin(dll={path!r})
    midi = [({on}, b"\\x90\\x3c\\x64"), ({off}, b"\\x80\\x3c\\x00")]
    out = plugin.process(numpy.zeros((0, {frames}), "f"), midi=midi)
    before = float(numpy.abs(out[:, :{on}]).max())
    after = float(numpy.sqrt(numpy.mean(numpy.square(out[:, {on}:{on} + 4096].astype("d")))))
    print("RESULT " + json.dumps([out.shape[1], before, after]))
"""


@pytest.mark.parametrize("path", [KARS, ZYN], ids=["Kars", "ZynAddSubFX"])
def test_instrument_sounds_from_the_events_frame_on(path):
    assert Path(path).is_file(), f"{path} is not installed"
    on = 8 * PIECE + 300  # inside a piece
    long = 32 * PIECE
    frames, before, after = run_child(INSTRUMENT_SCRIPT, path=path, frames=long, on=on, off=on + 8000)
    assert frames == long
    assert before == 0.0
    assert after > 0.005


# ---- threads

def test_instances_on_threads_match_one_after_another(tmp_path):
    found = run_child("""
        import json, threading, numpy, sondrel
        t = numpy.arange(3 * 44100) / 44100
        inputs = [numpy.stack([(0.3 + 0.2 * k) * numpy.sin(2 * numpy.pi * (110 * (k + 1) + 50 * c) * t)
                               for c in range(2)]).astype("f") for k in range(4)]
        alone = [sondrel.VstPlugin(dll={path!r}).process(x) for x in inputs]
        plugins = [sondrel.VstPlugin(dll={path!r}) for _ in inputs]
        together = [None] * 4
        def work(k):
            together[k] = plugins[k].process(inputs[k])
        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for th in threads: th.start()
        for th in threads: th.join()
        print("RESULT " + json.dumps([bool(numpy.array_equal(a, b)) for a, b in zip(alone, together)]
                                     + [len({{a.tobytes() for a in alone}})]))
    """, path=ZAM)
    assert found == [True] * 4 + [4]


def test_calls_from_many_threads_never_overlap_in_the_plugin(fixtures_dir, recording):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    audio = np.linspace(-1, 1, 2 * 3000, dtype="f").reshape(2, 3000)
    errors, wrong = [], []

    def processing():
        for _ in range(40):
            out = plugin.process(audio, midi=[(10, b"\x90\x40\x7f")])
            if not np.array_equal(out[1], audio[1] * np.float32(0.25)):
                wrong.append(out)

    def asking(k):
        for i in range(300):
            plugin.set_param(k % 4, i / 300)
            plugin.get_param(k % 4)
            plugin.param_name(k % 4)
            plugin.send_midi(1, 60, 0, 100)
            plugin.can_receive_midi()
            if i % 50 == 0:
                plugin.set_state(plugin.get_state())

    def guarded(fn, *args):
        try:
            fn(*args)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(processing,)) for _ in range(2)]
    threads += [threading.Thread(target=guarded, args=(asking, k)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and not wrong
    assert len(recording.entries("replacing")) >= 80
    assert recording.entries("overlap") == []


def test_reloading_while_another_thread_processes_is_refused(fixtures_dir):
    # Replacing the instance under a running call would free it there.
    found = run_child("""
        import json, threading, numpy, sondrel
        plugin = sondrel.VstPlugin(dll={path!r})
        audio = numpy.ones((2, 1 << 20), "f")
        right, refused = [], set()
        def work():
            for _ in range(30):
                right.append(bool((plugin.process(audio)[1] == 0.25).all()))
        t = threading.Thread(target=work)
        t.start()
        while t.is_alive():
            try:
                plugin.__init__(dll={path!r})
            except Exception as e:
                refused.add(str(e))
        t.join()
        print("RESULT " + json.dumps([all(right), sorted(refused)]))
    """, path=str(fixtures_dir / "recorder.so"))
    assert found == [True, ["VstPlugin.__init__: the plug-in is in use on another thread"]]


def test_exit_while_daemon_threads_process_and_wait(fixtures_dir, tmp_path):
    # Threads inside the plug-in, and waiting for it, when the interpreter ends
    # and closes it: the close waits for the call inside.
    log = tmp_path / "exit.log"
    found = child_result(textwrap.dedent("""
        import threading, numpy, sondrel
        plugin = sondrel.VstPlugin(dll={path!r})
        audio = numpy.ones((2, 1 << 20), "f")
        def work():
            while True:
                plugin.process(audio)
                plugin.get_param(0)
        for _ in range(3):
            threading.Thread(target=work, daemon=True).start()
        sondrel.millisleep(50)
        print("RESULT 1")
    """).format(path=str(fixtures_dir / "recorder.so")), env={"SONDREL_RECORDER_LOG": str(log)})
    assert found == 1
    lines = log.read_text().splitlines()
    assert "dispatch op=1 index=0 value=0 opt=0" in lines  # closed (effClose)
    assert [l for l in lines if l.startswith("overlap")] == []


# ---- state

def test_state_of_parameters_and_program_round_trips(fixtures_dir, recording):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    plugin.set_program(2)
    for i, v in enumerate([0.1, 0.9, 0.25, 0.5]):
        plugin.set_param(i, v)
    state = plugin.get_state()
    fresh = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    recording.skip_past()
    fresh.set_state(state)
    assert (2, 0, 2, 0) in recording.dispatches()  # effSetProgram 2
    assert [fresh.get_param(i) for i in range(4)] == pytest.approx([0.1, 0.9, 0.25, 0.5], abs=1e-7)
    assert fresh.get_state() == state


@pytest.mark.parametrize("data, text", [
    (b"", "the state is 0 bytes long"),
    (b"\0" * 12, "the state is 12 bytes long"),
    (struct.pack(">ii", 0, 5) + b"\0" * 20, "the state holds 5 parameters, the plug-in has 4"),
    # bytes(n) of the right length says it holds no values: what a state of the plug-in is comes with it
    (bytes(24), r"the state is 24 bytes long, and its value count 0 does not fit that length; a state of this "
                r"plug-in is 24 bytes: the program, the value count 4 and 4 values"),
    (bytes(5), r"the state is 5 bytes long, shorter than its program and value count; a state of this plug-in is 24"),
    (struct.pack(">ii4f", 0, 4, 0.5, float("nan"), 0.5, 0.5), "the state's parameter 1 is nan"),
    (struct.pack(">ii4f", 0, 4, 0.5, 0.5, 0.5, float("inf")), "the state's parameter 3 is inf"),
])
def test_state_of_another_shape_is_refused_unchanged(fixtures_dir, data, text):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    plugin.set_param(1, 0.75)
    before = plugin.get_state()
    with pytest.raises(ValueError, match="VstPlugin.set_state: " + text):
        plugin.set_state(data)
    assert plugin.get_state() == before


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
def test_chunk_is_handed_over_with_a_zero_byte_after_it(fixtures_dir, tmp_path, recording, isolated):
    # chunky reads a chunk with strlen: it must find the zero right after the
    # chunk's bytes, also after a longer chunk was handed over in the same place.
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "chunky.so"), isolated=isolated)
    long_state = b"program=1 values=0.125,0.25,0.375,0.5 and a tail that makes it longer"
    short_state = b"program=2 values=0.5,0.25,0.75,1"
    plugin.set_state(long_state)
    plugin.set_state(short_state)
    assert [plugin.get_param(i) for i in range(4)] == [0.5, 0.25, 0.75, 1.0]
    plugin.save_preset(tmp_path / "p.fxp")
    plugin.save_preset(tmp_path / "b.fxb")
    plugin.set_state(long_state)
    plugin.load_preset(tmp_path / "p.fxp")
    plugin.set_state(long_state)
    plugin.load_preset(tmp_path / "b.fxb")
    assert [plugin.get_param(i) for i in range(4)] == [0.5, 0.25, 0.75, 1.0]
    handed = [(c["index"], c["size"], c["strlen"]) for c in recording.entries("setChunk")]
    short, saved = len(short_state), len(plugin.get_state())
    assert handed == [(0, len(long_state), len(long_state)), (0, short, short),
                      (0, len(long_state), len(long_state)), (1, saved, saved),
                      (0, len(long_state), len(long_state)), (0, saved, saved)]


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
@pytest.mark.parametrize("chunk, strings", [
    (b"x", 1),
    (b"key\0value", 2),        # the last string ends only in the padding
    (b"a\0b\0c\0", 3),
    (b"\x7f" * 300_000, 1),    # longer than the shared area an isolated plug-in starts with
], ids=["one byte", "key and value", "ends in a zero", "long"])
def test_a_chunk_is_followed_by_zero_padding(fixtures_dir, tmp_path, recording, isolated, chunk, strings):
    # chunky reads the chunk as strings one after another until an empty one:
    # past the chunk's last byte, where only the host's padding stops it.
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "chunky.so"), isolated=isolated)
    files = {}
    for kind, at in (("fxp", 56), ("fxb", 156)):  # where the chunk's size field lies
        plugin.save_preset(tmp_path / f"saved.{kind}")
        saved = (tmp_path / f"saved.{kind}").read_bytes()
        files[kind] = tmp_path / f"given.{kind}"
        files[kind].write_bytes(sized(saved[:at] + struct.pack(">i", len(chunk)) + chunk, 0))
    recording.skip_past()
    plugin.set_state(chunk)
    plugin.load_preset(files["fxp"])
    plugin.load_preset(files["fxb"])
    handed = [(c["index"], c["size"], c["strings"]) for c in recording.entries("setChunk")]
    assert handed == [(0, len(chunk), strings), (1, len(chunk), strings), (0, len(chunk), strings)]


AMSYNTH = "/usr/lib/vst/amsynth_vst.so"


def test_amsynth_takes_its_own_state_back(tmp_path):
    # amsynth reads its chunk as a C string (past the end without the zero byte,
    # which the sanitizer build of the suite sees).
    assert Path(AMSYNTH).is_file(), f"{AMSYNTH} is not installed"
    found = run_child("""
        import json, sondrel
        plugin = sondrel.VstPlugin(dll={path!r})
        state = plugin.get_state()
        plugin.set_param(0, 0.75)
        changed = plugin.get_state()
        plugin.set_state(state)
        print("RESULT " + json.dumps([len(state) > 0, changed != state, plugin.get_state() == state]))
    """, path=AMSYNTH)
    assert found == [True, True, True]


DPF_STATE_SCRIPT = """
    import json, numpy, soundfile, sondrel
    data, rate = soundfile.read({wav!r}, dtype="float32", always_2d=True)
    audio = numpy.ascontiguousarray(data.T)
    made = sondrel.VstPlugin(dll={path!r})
    for i, v in enumerate([0.9, 0.1, 0.7, 0.3][:made.num_params()]):
        made.set_param(i, v)
    state = made.get_state()
    made.save_preset({fxp!r})
    made.save_preset({fxb!r})
    params = [made.get_param(i) for i in range(made.num_params())]
    heard = made.process(audio)
    found = {{}}
    for how in ("state", "fxp", "fxb"):
        fresh = sondrel.VstPlugin(dll={path!r})
        default = fresh.process(audio)
        fresh = sondrel.VstPlugin(dll={path!r})
        if how == "state":
            fresh.set_state(state)
        else:
            fresh.load_preset({{"fxp": {fxp!r}, "fxb": {fxb!r}}}[how])
        found[how] = [[fresh.get_param(i) for i in range(fresh.num_params())] == params,
                      bool(numpy.array_equal(fresh.process(audio), heard)),
                      bool(numpy.array_equal(default, heard))]
    print("RESULT " + json.dumps(found))
"""


def test_dpf_state_and_presets_give_the_same_parameters_and_audio(tmp_path):
    wav, _ = recorded(tmp_path, 2, seconds=1.0)
    # PingPongPan: 3BandEQ's filters differ after any parameter was set, even to its own value.
    found = run_child(DPF_STATE_SCRIPT, wav=str(wav), path=DPF_PAN, fxp=str(tmp_path / "pan.fxp"),
                      fxb=str(tmp_path / "pan.fxb"))
    # same parameters, same audio, and the settings did change the sound
    assert found == {how: [True, True, False] for how in ("state", "fxp", "fxb")}


ZYN_STATE_SCRIPT = """
    import json, numpy, sondrel
    midi = [(1000, b"\\x90\\x3c\\x64"), (20000, b"\\x80\\x3c\\x00")]
    def level(plugin):
        out = plugin.process(numpy.zeros((0, 30000), "f"), midi=midi)
        return float(numpy.sqrt(numpy.mean(numpy.square(out.astype("d")))))
    made = sondrel.VstPlugin(dll={path!r})
    default = made.get_state()
    quieter = default.replace(b'<par_real name="volume" value="-6.66667" exact_value="0xC0D55556" />',
                              b'<par_real name="volume" value="-20" exact_value="0xC1A00000" />', 1)
    made.set_state(quieter)
    state = made.get_state()
    made.save_preset({fxp!r})
    made.save_preset({fxb!r})
    found = {{"changed": quieter != default and b'value="-20"' in state,
              "levels": [level(sondrel.VstPlugin(dll={path!r})), level(made)]}}
    for how in ("state", "fxp", "fxb"):
        fresh = sondrel.VstPlugin(dll={path!r})
        if how == "state":
            fresh.set_state(state)
        else:
            fresh.load_preset({{"fxp": {fxp!r}, "fxb": {fxb!r}}}[how])
        found[how] = [fresh.get_state() == state, level(fresh)]
    with open({fxp!r}, "rb") as f:
        found["fxp_kind"] = f.read(12)[8:].decode()
    with open({fxb!r}, "rb") as f:
        found["fxb_kind"] = f.read(12)[8:].decode()
    print("RESULT " + json.dumps(found))
"""


def test_zynaddsubfx_chunk_state_and_presets_round_trip(tmp_path):
    assert Path(ZYN).is_file(), f"{ZYN} is not installed"
    found = run_child(ZYN_STATE_SCRIPT, path=ZYN, fxp=str(tmp_path / "zyn.fxp"), fxb=str(tmp_path / "zyn.fxb"))
    assert found["changed"]
    default, quieter = found["levels"]
    assert quieter < default * 0.5  # the restored chunk is what plays
    for how in ("state", "fxp", "fxb"):
        same, level = found[how]
        assert same, how
        # The synth's voices start at random phases: the level is what repeats.
        assert level == pytest.approx(quieter, rel=1e-3), how
    assert (found["fxp_kind"], found["fxb_kind"]) == ("FPCh", "FBCh")


# ---- preset files: the published layout, and files refused

def test_preset_files_have_the_published_layout(fixtures_dir, tmp_path):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    values = [0.125, 0.5, 0.75, 1.0]
    for i, v in enumerate(values):
        plugin.set_param(i, v)
    plugin.set_program(1)
    for i, v in enumerate(values):
        plugin.set_param(i, v)
    plugin.save_preset(tmp_path / "p.fxp")
    plugin.save_preset(str(tmp_path / "b.FXB"))
    fxp = (tmp_path / "p.fxp").read_bytes()
    program = struct.pack(">4si4si4sii28s4f", b"CcnK", 56 + 16 - 8, b"FxCk", 1, b"Rec1", 1, 4,
                          b"program1", *values)
    assert fxp == program
    fxb = (tmp_path / "b.FXB").read_bytes()
    head = struct.unpack(">4si4si4siii124s", fxb[:156])
    assert head == (b"CcnK", len(fxb) - 8, b"FxBk", 2, b"Rec1", 1, 3, 1, bytes(124))
    programs = [fxb[156 + k * 72:156 + (k + 1) * 72] for k in range(3)]
    assert len(fxb) == 156 + 3 * 72 and programs[1] == program
    assert [p[56 - 28:56].rstrip(b"\0") for p in programs] == [b"program0", b"program1", b"program2"]
    # Saving the bank left the current program and its values as they were.
    assert [plugin.get_param(i) for i in range(4)] == values


def test_plugin_without_programs_keeps_its_settings_in_a_bank_of_one(fixtures_dir, tmp_path, recording):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "noprograms.so"))
    assert plugin.num_programs() == 0
    for i, v in enumerate([0.3, 0.6, 0.9, 0.1]):
        plugin.set_param(i, v)
    fresh = sondrel.VstPlugin(dll=str(fixtures_dir / "noprograms.so"))
    recording.skip_past()
    plugin.save_preset(tmp_path / "b.fxb")
    fresh.load_preset(tmp_path / "b.fxb")
    assert [fresh.get_param(i) for i in range(4)] == pytest.approx([0.3, 0.6, 0.9, 0.1], abs=1e-7)
    assert struct.unpack(">i", (tmp_path / "b.fxb").read_bytes()[24:28]) == (1,)
    assert 2 not in recording.opcodes() and 3 not in recording.opcodes()  # no program asked or selected


def damaged(data, at, piece):
    return data[:at] + piece + data[at + len(piece):]


def sized(data, grow):
    """data with `grow` zero bytes more (or fewer) and its header's byte size changed to match."""
    data = data + bytes(grow) if grow > 0 else data[:len(data) + grow]
    return damaged(data, 4, struct.pack(">i", len(data) - 8))


def value(x):
    return struct.pack(">f", x)


# name, fixture, preset kind, change to the saved file, what the message says. The
# recorder keeps 4 parameters in 3 programs (a program file is 72 bytes, a bank 372);
# chunky keeps the same in a text chunk.
REFUSALS = [
    ("cut header", "recorder", "fxp", lambda d: d[:20], r"truncated \(ends after 20 bytes\)"),
    ("cut values", "recorder", "fxp", lambda d: d[:-6], r"truncated \(the header says 72 bytes, the file holds 66\)"),
    ("cut bank", "recorder", "fxb", lambda d: d[:200], r"truncated \(the header says 372 bytes, the file holds 200\)"),
    ("wrong magic", "recorder", "fxp", lambda d: damaged(d, 0, b"RIFF"),
     r'not a VST preset \(starts with "RIFF", not "CcnK"\)'),
    ("wrong kind", "recorder", "fxp", lambda d: damaged(d, 8, b"FxZZ"),
     r'unknown preset kind "FxZZ" \(expected FxCk, FPCh'),
    ("other plug-in", "recorder", "fxp", lambda d: damaged(d, 16, b"Othr"),
     'made for the plug-in with id "Othr", this one is "Rec1"'),
    ("other plug-in", "recorder", "fxb", lambda d: damaged(d, 16, b"Othr"), 'made for the plug-in with id "Othr"'),
    ("newer version", "recorder", "fxp", lambda d: damaged(d, 20, struct.pack(">i", 7)),
     "made by version 7 of the plug-in, this is version 1"),
    ("parameters", "recorder", "fxp", lambda d: damaged(d, 24, struct.pack(">i", 5)),
     "holds 5 parameters, the plug-in has 4"),
    ("programs", "recorder", "fxb", lambda d: damaged(d, 24, struct.pack(">i", 2)),
     "holds 2 programs, the plug-in has 3"),
    ("inner program", "recorder", "fxb", lambda d: damaged(d, 156 + 72 + 16, b"Othr"),
     'program 1: made for the plug-in with id'),
    ("chunk", "recorder", "fxp", lambda d: damaged(d, 8, b"FPCh"), "holds a chunk, and the plug-in keeps no chunks"),
    # sizes and counts that disagree with the kind or the length
    ("trailing bytes", "recorder", "fxp", lambda d: d + bytes(4),
     r"trailing bytes \(the header says 72 bytes, the file holds 76\)"),
    ("trailing bytes", "chunky", "fxb", lambda d: d + b"x", r"trailing bytes \(the header says \d+ bytes"),
    ("values past the count", "recorder", "fxp", lambda d: sized(d, 4),
     "the byte size in the header says 76 bytes, a program of 4 parameter values is 72"),
    ("values short of the count", "recorder", "fxp", lambda d: sized(d, -4),
     "the byte size in the header says 68 bytes, a program of 4 parameter values is 72"),
    ("programs past the count", "recorder", "fxb", lambda d: sized(d, 72),
     "the byte size in the header says 444 bytes, a bank of 3 programs of 4 parameter values is 372"),
    ("inner byte size", "recorder", "fxb", lambda d: damaged(d, 156 + 72 + 4, struct.pack(">i", 68)),
     "program 1: the byte size in the header says 76 bytes, a program of 4 parameter values is 72"),
    ("current program", "recorder", "fxb", lambda d: damaged(d, 28, struct.pack(">i", 3)),
     "the current program 3 is not one of the bank's 3"),
    ("empty chunk", "chunky", "fxp", lambda d: sized(damaged(d, 56, bytes(4)), 60 - len(d)),
     r"the chunk size is 0 \(the file holds no chunk\)"),
    ("chunk size", "chunky", "fxp", lambda d: damaged(d, 56, struct.pack(">i", len(d) - 60 + 1)),
     r"the chunk size says (\d+) bytes, the file holds (?!\1)\d+ after it"),
    ("chunk size", "chunky", "fxb", lambda d: damaged(d, 156, struct.pack(">i", len(d) - 160 - 1)),
     r"the chunk size says (\d+) bytes, the file holds (?!\1)\d+ after it"),
    # kinds that do not fit the plug-in or the layout
    ("chunk as parameters", "chunky", "fxp", lambda d: damaged(d, 8, b"FxCk"),
     "holds parameter values, and the plug-in keeps its state in a chunk"),
    # a bank is format version 2, a program 1
    ("bank as program", "recorder", "fxb", lambda d: damaged(d, 8, b"FxCk"),
     r"unknown format version 2 \(a program is version 1\)"),
    ("bank as program", "chunky", "fxb", lambda d: damaged(d, 8, b"FPCh"),
     r"unknown format version 2 \(a program is version 1\)"),
    ("version 1 bank as program", "chunky", "fxb", lambda d: damaged(damaged(d, 8, b"FPCh"), 12, struct.pack(">i", 1)),
     "holds 3 parameters, the plug-in has 4"),
    ("program as bank", "recorder", "fxp", lambda d: damaged(d, 8, b"FxBk"), "holds 4 programs, the plug-in has 3"),
    ("program version", "recorder", "fxp", lambda d: damaged(d, 12, struct.pack(">i", 2)),
     r"unknown format version 2 \(a program is version 1\)"),
    ("bank version", "chunky", "fxb", lambda d: damaged(d, 12, struct.pack(">i", 3)),
     r"unknown format version 3 \(a bank is version 1 or 2\)"),
    ("inner version", "recorder", "fxb", lambda d: damaged(d, 156 + 144 + 12, struct.pack(">i", 0)),
     r"program 2: unknown format version 0 \(a program is version 1\)"),
    # values nothing can be done with
    ("nan value", "recorder", "fxp", lambda d: damaged(d, 56 + 8, value(float("nan"))), "parameter 2 is nan"),
    ("inf value", "recorder", "fxb", lambda d: damaged(d, 156 + 56 + 12, value(float("-inf"))),
     "program 0: parameter 3 is -inf"),
]


@pytest.mark.parametrize("name, fixture, kind, change, text", REFUSALS,
                         ids=[f"{r[1]}-{r[2]}-{r[0]}" for r in REFUSALS])
def test_damaged_or_foreign_preset_is_refused_and_nothing_changes(fixtures_dir, tmp_path, recording, name, fixture,
                                                                  kind, change, text):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / f"{fixture}.so"))
    for i, v in enumerate([0.2, 0.4, 0.6, 0.8]):
        plugin.set_param(i, v)
    path = tmp_path / f"saved.{kind}"
    plugin.save_preset(path)
    path.write_bytes(change(path.read_bytes()))
    for i in range(4):
        plugin.set_param(i, 0.5)
    before = plugin.get_state()
    recording.skip_past()
    with pytest.raises(Exception, match=f"VstPlugin.load_preset: {path}: {text}"):
        plugin.load_preset(path)
    assert not recording.entries("setParameter")
    assert [op for op in recording.opcodes() if op in (2, 4, 24)] == []  # no program, name or chunk set
    assert plugin.get_state() == before


def test_saved_presets_of_both_kinds_load_back(fixtures_dir, tmp_path):
    # The checks refuse none of the files the module writes, chunks or parameters.
    for fixture in ("recorder", "chunky"):
        made = sondrel.VstPlugin(dll=str(fixtures_dir / f"{fixture}.so"))
        made.set_program(2)
        for i, v in enumerate([0.2, 0.4, 0.6, 0.8]):
            made.set_param(i, v)
        for kind in ("fxp", "fxb"):
            made.save_preset(tmp_path / f"{fixture}.{kind}")
            fresh = sondrel.VstPlugin(dll=str(fixtures_dir / f"{fixture}.so"))
            fresh.load_preset(tmp_path / f"{fixture}.{kind}")
            assert [fresh.get_param(i) for i in range(4)] == pytest.approx([0.2, 0.4, 0.6, 0.8]), (fixture, kind)


def test_preset_above_256_mib_is_refused_without_reading_it_whole(fixtures_dir, tmp_path):
    # /dev/zero never ends; a sparse file just past the limit has a length.
    large = tmp_path / "large.fxp"
    with open(large, "wb") as f:
        f.truncate(256 * 2**20 + 1)
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    before = plugin.get_state()
    for path in ("/dev/zero", str(large)):
        with pytest.raises(Exception, match=f"VstPlugin.load_preset: {path}: the file is larger than 256 MiB"):
            plugin.load_preset(path)
    assert plugin.get_state() == before


def test_preset_file_names_and_missing_files(fixtures_dir, tmp_path):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    with pytest.raises(ValueError, match=r"VstPlugin.save_preset: .*x.wav: name a .fxp \(program\) or .fxb"):
        plugin.save_preset(tmp_path / "x.wav")
    with pytest.raises(FileNotFoundError):
        plugin.load_preset(tmp_path / "none.fxp")
    with pytest.raises(FileNotFoundError):
        plugin.save_preset(tmp_path / "no" / "such.fxp")


# ---- the README's examples

def readme_blocks():
    text = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    blocks = [b.split("\n", 1)[1] for b in text.split("```")[1::2] if b.startswith("python\n")]
    written = ("take-compressed.wav", "phrase.wav", "take-chained.wav")
    return [b for b in blocks if any(f'sondrel.write("{name}"' in b for name in written)]


def test_readme_examples_write_their_files(tmp_path):
    blocks = readme_blocks()
    assert len(blocks) == 3
    recorded(tmp_path, 2, seconds=1.0)[0].rename(tmp_path / "take.wav")
    script = "import os, json\nos.chdir({where!r})\n" + "\n".join(blocks) + """
import soundfile
found = {{name: soundfile.info(name).channels for name in ("take-compressed.wav", "phrase.wav", "take-chained.wav")}}
found["loud"] = float(abs(soundfile.read("phrase.wav")[0]).max())
found["longer"] = soundfile.info("take-chained.wav").frames - soundfile.info("take.wav").frames
print("RESULT " + json.dumps(found))
"""
    found = run_child(script, where=str(tmp_path))
    assert found["take-compressed.wav"] == 2 and found["phrase.wav"] == 1 and found["loud"] > 0.05
    # The chain's mono first link fed both inputs of the reverb, whose tail was kept.
    assert found["take-chained.wav"] == 2 and found["longer"] > 44100 // 10
