"""Rendering a file as a studio program does: each instance's own rate and block
size, pieces of that size, the plug-in's latency taken out, tails rendered,
reset(), and the arrays sound-file readers give. Checked against the recorder
and delay fixtures and against real plug-ins from the distribution (in their
own interpreters, several at once for the whole catalogue)."""

import concurrent.futures
import json
import os
import re
import textwrap
from pathlib import Path

import numpy as np
import pytest
import soundfile

import sondrel
from conftest import child_result, run_python
from host_recording import Recording
from sound_files import run_tool

DEBIAN_FOLDERS = ["/usr/lib/vst", "/usr/lib/lxvst"]
ZAM_DELAY = "/usr/lib/vst/ZamDelay-vst.so"
LSP_LIMITER = "/usr/lib/vst/lsp-plugins/limiter-stereo.so"
ZAMAXIMX2 = "/usr/lib/vst/ZaMaximX2-vst.so"
DRAGONFLY_HALL = "/usr/lib/lxvst/DragonflyHallReverb-vst.so"

SET_RATE, SET_BLOCK, MAINS = 10, 11, 12  # effSetSampleRate, effSetBlockSize, effMainsChanged


def run_child(script, timeout=300, **values):
    return child_result(textwrap.dedent(script).format(**values), timeout=timeout)


def told(recording):
    """(opcode, value) of every rate and block size the plug-in was told, by the
    host or from inside its own request, in order: rates as their opt."""
    out = []
    for line in recording.lines():
        head = line.split(" ", 1)[0]
        if head in ("dispatch", "nested"):
            d = recording_fields(line)
            if d["op"] == SET_RATE:
                out.append((SET_RATE, d["opt"]))
            elif d["op"] == SET_BLOCK:
                out.append((SET_BLOCK, d["value"]))
    return out


def recording_fields(line):
    return {k: float(v) if "." in v or "e" in v else int(v)
            for k, v in (part.split("=", 1) for part in line.split()[1:] if "=" in part)}


# ---- each instance's own rate and block size

@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
def test_own_settings_are_told_at_load_and_answered_when_asked(fixtures_dir, recording, isolated):
    # askinside asks its rate and block size from inside effMainsChanged: it is
    # answered by being told its own values, not the defaults (44100, 512).
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "askinside.so"), isolated=isolated, samplerate=48000,
                               block_size=256)
    assert told(recording) == [(SET_RATE, 48000.0), (SET_BLOCK, 256), (SET_RATE, 48000.0), (SET_BLOCK, 256)]
    recording.skip_past()
    plugin.set_samplerate(96000)
    plugin.set_block_size(1000)
    # Switched off, told, switched on (and asked again from there) each time.
    assert [d[:3] for d in recording.dispatches()] == [(MAINS, 0, 0), (SET_RATE, 0, 0), (MAINS, 0, 1),
                                                       (MAINS, 0, 0), (SET_BLOCK, 0, 1000), (MAINS, 0, 1)]
    # Whatever it asked meanwhile (from inside being told, too, when isolated) was
    # answered with its own values as they stood then.
    rates = [v for op, v in told(recording) if op == SET_RATE]
    blocks = [v for op, v in told(recording) if op == SET_BLOCK]
    assert set(rates) == {96000.0} and len(rates) >= 2
    assert set(blocks) == {256, 1000} and blocks == sorted(blocks) and blocks[-2:] == [1000, 1000]
    recording.skip_past()
    plugin.process(np.zeros((2, 2500), "f"))
    assert [c["frames"] for c in recording.entries("replacing")] == [1000, 1000, 500]


@pytest.mark.parametrize("kwargs, text", [
    ({"samplerate": 0}, "VstPlugin.__init__: samplerate 0 is outside 1..768000 Hz"),
    ({"samplerate": float("nan")}, "VstPlugin.__init__: samplerate nan is outside"),
    ({"samplerate": 1e9}, "VstPlugin.__init__: samplerate 1000000000.0 is outside"),
    ({"block_size": 0}, "VstPlugin.__init__: block_size 0 is outside 1..8192"),
    ({"block_size": 8193}, "VstPlugin.__init__: block_size 8193 is outside 1..8192"),
    ({"block_size": 2 ** 70}, "VstPlugin.__init__: block_size 1180591620717411303424 is outside"),
])
def test_settings_out_of_range_are_refused(fixtures_dir, kwargs, text):
    with pytest.raises(ValueError, match=text):
        sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"), **kwargs)
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    setter = plugin.set_samplerate if "samplerate" in kwargs else plugin.set_block_size
    with pytest.raises(ValueError, match=text.replace("__init__", setter.__name__)):
        setter(*kwargs.values())


def test_an_instance_without_settings_follows_the_device_one_with_them_keeps_its_own(fixtures_dir, tmp_path):
    log = tmp_path / "log"
    code = textwrap.dedent(f"""
        import numpy, sondrel
        own = sondrel.VstPlugin(dll={str(fixtures_dir / "askinside.so")!r}, samplerate=48000)
        device = sondrel.PaAudioDevice(samplerate=22050, nframes=1024)   # made, never opened
        follows = sondrel.VstPlugin(dll={str(fixtures_dir / "askinside.so")!r})
        own.reset()   # switched off and on: it asks again
        follows.process(numpy.zeros((2, 2100), "f"))
    """)
    done = run_python(code, env={"SONDREL_RECORDER_LOG": str(log)})
    assert done.returncode == 0, done.stdout + done.stderr
    recording = Recording(log)
    assert told(recording) == [
        (SET_RATE, 48000.0), (SET_BLOCK, 512), (SET_RATE, 48000.0), (SET_BLOCK, 512),   # own, at load
        (SET_RATE, 22050.0), (SET_BLOCK, 1024), (SET_RATE, 22050.0), (SET_BLOCK, 1024),  # follows, at load
        (SET_RATE, 48000.0), (SET_BLOCK, 1024),  # own asks again: its rate, the device's block size
        (SET_RATE, 48000.0), (SET_BLOCK, 1024),  # and once more, switched on again after listening
    ]
    # own's reset listens to 100 ms at its rate (4800 frames) in pieces of what it
    # was last told; then follows renders in the device's.
    assert [c["frames"] for c in recording.entries("replacing")] == [1024] * 4 + [704] + [1024, 1024, 52]


def test_a_48khz_echo_lands_on_its_frame_before_and_after_a_device_at_another_rate():
    assert Path(ZAM_DELAY).is_file(), f"{ZAM_DELAY} is not installed"
    # ZamDelay's echo comes 160 ms after the input (a couple of frames more
    # through its filter): at the rate the instance was given, whatever a device says.
    peaks = run_child("""
        import json, numpy, sondrel
        def echo(plugin):
            x = numpy.zeros((1, 20000), "f")
            x[0, 0] = 1.0
            return int(1000 + numpy.argmax(numpy.abs(plugin.process(x)[0, 1000:])))
        at48 = sondrel.VstPlugin(dll={path!r}, samplerate=48000)
        at44 = sondrel.VstPlugin(dll={path!r})
        before = [echo(at48), echo(at44)]
        device = sondrel.PaAudioDevice(samplerate=22050)
        late48 = sondrel.VstPlugin(dll={path!r}, samplerate=48000)
        print("RESULT " + json.dumps(before + [echo(at48), echo(late48)]))
    """, path=ZAM_DELAY)
    late = round(0.160 * 44100)
    offset = peaks[1] - late
    assert 0 <= offset < 8
    assert peaks == [round(0.160 * 48000) + offset, late + offset] + [round(0.160 * 48000) + offset] * 2


# ---- pieces

def test_pieces_are_never_longer_than_8192_frames(fixtures_dir, recording):
    # A device's block size above 8192 is told at load (the pull chain's limit is
    # 16384); process() still cuts its pieces at 8192 and tells nothing anew.
    done = run_python(textwrap.dedent(f"""
        import numpy, sondrel
        device = sondrel.PaAudioDevice(nframes=20000)
        plugin = sondrel.VstPlugin(dll={str(fixtures_dir / "recorder.so")!r})
        out = plugin.process(numpy.ones((2, 20000), "f"))
        assert (out[0] == 0.5).all() and (out[1] == 0.25).all()
    """), env={"SONDREL_RECORDER_LOG": str(recording.path)})
    assert done.returncode == 0, done.stdout + done.stderr
    assert set(told(recording)) == {(SET_RATE, 44100.0), (SET_BLOCK, 16384)}
    assert [c["frames"] for c in recording.entries("replacing")] == [8192, 8192, 3616]


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
def test_outputs_declared_inside_a_call_are_given_from_the_next_piece(fixtures_dir, isolated):
    # growing declares four outputs from inside its first call and writes all it
    # declares from then on: each piece has room for the outputs declared
    # before it (the sanitizer build sees any write past them).
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "growing.so"), isolated=isolated)
    x = np.random.default_rng(3).uniform(-1, 1, (2, 2000)).astype("f")
    out = plugin.process(x)
    assert out.shape == (2, 2000) and plugin.num_outputs() == 4
    np.testing.assert_array_equal(out, x)
    assert plugin.process(x).shape == (4, 2000)
    a, b = np.zeros(700, "f"), np.zeros(700, "f")
    plugin._process(x[0].copy()[:700], a, b)   # the pull chain: both outputs added to
    np.testing.assert_array_equal(a, x[0, :700])
    np.testing.assert_array_equal(b, x[0, :700])


# ---- latency

def test_latency_is_taken_out_unless_asked_not_to(fixtures_dir):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "delay221.so"))
    assert plugin.latency() == 221
    x = np.random.default_rng(4).uniform(-1, 1, (2, 3000)).astype("f")
    np.testing.assert_array_equal(plugin.process(x), x)
    shifted = plugin.process(x, compensate=False)
    np.testing.assert_array_equal(shifted[:, 221:], x[:, :-221])
    # The first call fed the plug-in silence for its latency after the input.
    assert not shifted[:, :221].any()


@pytest.mark.parametrize("path", [LSP_LIMITER, ZAMAXIMX2], ids=["LSP-limiter", "ZaMaximX2"])
def test_an_impulse_comes_out_on_its_frame(path):
    assert Path(path).is_file(), f"{path} is not installed"
    got = run_child("""
        import json, numpy, sondrel
        plugin = sondrel.VstPlugin(dll={path!r})
        x = numpy.zeros((2, 6000), "f")
        x[:, 1000] = 0.5
        out = plugin.process(x)
        raw = sondrel.VstPlugin(dll={path!r}).process(x, compensate=False)
        print("RESULT " + json.dumps([int(numpy.argmax(numpy.abs(out[0]))), int(numpy.argmax(numpy.abs(raw[0]))),
                                      plugin.latency(), list(out.shape)]))
    """, path=path)
    peak, raw_peak, latency, shape = got
    assert latency > 100  # the plug-in's look-ahead, said once it runs
    assert (peak, raw_peak, shape) == (1000, 1000 + latency, [2, 6000])


# ---- tails

def test_tail_seconds_are_rendered_after_the_input(fixtures_dir):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "echo.so"))
    x = np.zeros((2, 1000), "f")
    x[:, 0] = 1.0
    out = plugin.process(x, tail=0.5)
    assert out.shape == (2, 1000 + 22050)
    # Echoes every 441 frames at half the level before, 30 frames of latency taken out.
    for k in range(8):
        np.testing.assert_allclose(out[:, 441 * k], 0.5 ** k)
    assert np.count_nonzero(out) == 2 * len(range(0, 23050, 441))


def test_auto_tail_ends_at_the_last_sound(fixtures_dir):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "echo.so"))
    x = np.zeros((2, 1000), "f")
    x[:, 0] = 1.0
    out = plugin.process(x, tail="auto")
    # The last echo at -120 dBFS or above is the 19th: 2^-19 is above 1e-6, 2^-20 below;
    # the 2 s of silence that ended the render are left out.
    assert out.shape == (2, 441 * 19 + 1)
    np.testing.assert_array_equal(out[:, -1], 2.0 ** -19)


FAR = 100000  # far_echo's gap between echoes, 2.27 s: longer than 2 s of silence


# fixture, process() keywords, frames returned: the impulse 2^-15 echoes at
# 2^-16 .. 2^-19 above -120 dBFS, FAR frames apart, when the window outlasts the gap.
WINDOWS = {
    "a gap longer than the window ends it": ("far_echo", {}, 1000),
    "tail_window longer than the gap": ("far_echo", {"tail_window": 2.5}, 4 * FAR + 1),
    "the plug-in's told tail longer than the window": ("far_echo_told", {}, 4 * FAR + 1),
    "a told tail outlasts a shorter tail_window": ("far_echo_told", {"tail_window": 0.5}, 4 * FAR + 1),
    "a tail_window shorter than the gap": ("far_echo", {"tail_window": 1.0}, 1000),
}


@pytest.mark.parametrize("case", WINDOWS)
def test_auto_tail_waits_out_the_window_or_the_told_tail(fixtures_dir, case):
    fixture, keywords, frames = WINDOWS[case]
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / f"{fixture}.so"))
    x = np.zeros((2, 1000), "f")
    x[:, 0] = 2.0 ** -15
    out = plugin.process(x, tail="auto", **keywords)
    assert out.shape == (2, frames)
    for k in range(1, 5 if frames > 1000 else 1):
        np.testing.assert_array_equal(out[:, k * FAR], 2.0 ** (-15 - k))
    assert np.count_nonzero(out[0]) == len(range(0, frames, FAR))


def test_a_told_tail_shorter_than_the_window_changes_nothing(fixtures_dir):
    # short_echo is echo saying its tail is 2000 frames: the echoes go on past them.
    x = np.zeros((2, 1000), "f")
    x[:, 0] = 1.0
    told = sondrel.VstPlugin(dll=str(fixtures_dir / "short_echo.so")).process(x, tail="auto")
    untold = sondrel.VstPlugin(dll=str(fixtures_dir / "echo.so")).process(x, tail="auto")
    assert told.shape[1] > 3000
    np.testing.assert_array_equal(told, untold)


# Delays from the distribution whose echoes are spaced wider than a short
# silence: what tail="auto" returns holds their sound as a long fixed tail does.
DELAYS = ["/usr/lib/vst/ZamDelay-vst.so", "/usr/lib/vst/ZynEcho.so",
          "/usr/lib/x86_64-linux-gnu/iem-plugin-suite/vst/libDualDelay.so"]


@pytest.mark.parametrize("path", DELAYS, ids=lambda p: Path(p).stem)
def test_auto_tail_keeps_the_echoes_of_real_delays(path):
    assert Path(path).is_file(), f"{path} is not installed"
    got = run_child("""
        import json, numpy, sondrel
        plugin = sondrel.VstPlugin(dll={path!r})
        x = numpy.random.default_rng(3).uniform(-0.5, 0.5, (plugin.num_inputs(), 2205)).astype("f")
        energy = []
        for tail in (6, "auto"):
            plugin.reset()
            out = plugin.process(x, tail=tail).astype("f8")
            energy.append(float((out ** 2).sum()))
        print("RESULT " + json.dumps([energy, out.shape[1], float(numpy.abs(out[:, -1]).max())]))
    """, path=path)
    (fixed, auto), frames, last = got
    assert fixed > 1.0 and auto >= 0.999 * fixed
    assert frames > 2205 and last >= 1e-6  # it rings past the input, to its last sound
@pytest.mark.parametrize("tail", [-1, float("nan"), 61, "long", [1]])
def test_a_bad_tail_is_refused(fixtures_dir, tail):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "echo.so"))
    with pytest.raises(ValueError, match=r"VstPlugin.process: tail must be 0 to 60 seconds or 'auto' \(got "):
        plugin.process(np.zeros((2, 10), "f"), tail=tail)


def test_a_hall_reverb_tail_is_returned_and_reset_silences_it():
    assert Path(DRAGONFLY_HALL).is_file(), f"{DRAGONFLY_HALL} is not installed"
    got = run_child("""
        import json, numpy, sondrel
        plugin = sondrel.VstPlugin(dll={path!r})
        noise = numpy.random.default_rng(2).uniform(-0.5, 0.5, (2, 22050)).astype("f")
        cut = plugin.process(noise)
        plugin.reset()
        out = plugin.process(noise, tail="auto")
        tail = out[:, 22050:]
        which = plugin.reset()
        after = plugin.process(numpy.zeros((2, 44100), "f"))
        print("RESULT " + json.dumps([list(cut.shape), tail.shape[1], float(numpy.abs(tail[:, :4410]).max()),
                                      float(numpy.abs(tail[:, -4410:]).max()), which,
                                      float(numpy.abs(after).max())]))
    """, path=DRAGONFLY_HALL)
    cut_shape, tail_frames, tail_start, tail_end, which, after = got
    assert cut_shape == [2, 22050]
    assert 44100 < tail_frames <= 60 * 44100  # a hall rings for seconds
    assert tail_start > 0.01 and 1e-6 <= tail_end < 1e-4  # down to its last sound at -120 dBFS
    assert which in ("restarted", "reloaded") and after < 1e-6


# ---- reset

@pytest.mark.parametrize("fixture, which", [("echo", "restarted"), ("stuck_echo", "reloaded")])
def test_reset_clears_what_the_plugin_holds(fixtures_dir, fixture, which):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / f"{fixture}.so"))
    plugin.set_param(0, 0.5)
    noise = np.random.default_rng(5).uniform(-1, 1, (2, 4000)).astype("f")
    plugin.process(noise)
    assert np.abs(plugin.process(np.zeros((2, 100), "f"))).max() > 1e-3  # it rings
    assert plugin.reset() == which
    assert plugin.get_param(0) == 0.5  # its state, restored when loaded again
    assert not plugin.process(np.zeros((2, 20000), "f")).any()
    np.testing.assert_array_equal(plugin.process(noise[:, :1]), 0.5 * noise[:, :1])


def test_reset_of_a_plugin_holding_nothing_restarts_it(fixtures_dir, recording):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    recording.skip_past()
    assert plugin.reset() == "restarted"
    assert recording.dispatches()[:2] == [(MAINS, 0, 0, 0), (MAINS, 0, 1, 0)]


# ---- the arrays readers give

@pytest.fixture(scope="module")
def stereo_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("render") / "stereo.wav"
    run_tool("sox", "-n", "-r", 44100, "-c", 2, "-b", 16, path, "synth", 0.5, "sine", 330, "sine", 440,
             "vol", 0.7)
    return path


def test_sound_file_arrays_are_taken_as_they_are_read(fixtures_dir, stereo_file):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    as_float32, _ = soundfile.read(stereo_file, dtype="float32")
    want = plugin.process(np.ascontiguousarray(as_float32.T))
    for dtype in ["float64", "float32", "int16", "int32"]:
        data, _ = soundfile.read(stereo_file, dtype=dtype)
        assert data.shape[1] == 2 and data.dtype == dtype
        # soundfile scales integers from their full range, as process() does.
        np.testing.assert_array_equal(plugin.process(data.T), want, err_msg=dtype)
        with pytest.raises(ValueError, match=r"is \(frames, channels\).*pass audio.T"):
            plugin.process(data)
    # A one-dimensional float64 array is one channel.
    np.testing.assert_array_equal(plugin.process(as_float32[:, 0].astype("d")),
                                  plugin.process(np.ascontiguousarray(as_float32[:, 0])))


@pytest.mark.parametrize("values, dtype, want", [
    ([-32768, 0, 16384], "int16", [-1.0, 0.0, 0.5]),
    ([0, 128, 255], "uint8", [-1.0, 0.0, 127 / 128]),
    ([-2 ** 31, 2 ** 30], "int32", [-1.0, 0.5]),
    ([-1.5, 0.25], "float16", [-1.5, 0.25]),
])
def test_integers_are_scaled_from_their_full_range(fixtures_dir, values, dtype, want):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "mono.so"))  # one input: the output is half of it
    kept = np.array(values, dtype)
    out = plugin.process(kept)
    np.testing.assert_array_equal(out[0], np.array(want, "f") / 2)
    np.testing.assert_array_equal(kept, np.array(values, dtype))


def scaled(values):
    """values as float32, integers scaled from their full range (unsigned ones
    with their zero half-way up), as process() takes them."""
    if values.dtype.kind == "f":
        return np.ascontiguousarray(values, "f")
    bits = 8 * values.dtype.itemsize
    zero = 2.0 ** (bits - 1) if values.dtype.kind == "u" else 0.0
    return np.ascontiguousarray((values.astype("f") - np.float32(zero)) * np.float32(2.0 ** (1 - bits)))


SOUND = np.random.default_rng(9).uniform(-0.9, 0.9, (2, 3 * 512 + 77))

# Arrays as numpy hands them out: views of any layout and byte order, of any
# real type, read where they lie.
LAYOUTS = {
    "reversed": lambda: SOUND.astype("f")[:, ::-1],
    "every other frame": lambda: SOUND.astype("f")[:, ::2],
    "Fortran order": lambda: np.asfortranarray(SOUND.astype("f")),
    "big-endian float32": lambda: SOUND.astype(">f4"),
    "float64, every third frame": lambda: SOUND[:, ::3],
    "big-endian float64": lambda: SOUND.astype(">f8"),
    "float16": lambda: SOUND.astype("f2"),
    "long double": lambda: SOUND.astype(np.longdouble),
    "big-endian int16": lambda: (SOUND * 32767).astype(">i2"),
    "uint8, reversed": lambda: ((SOUND + 1) * 127).astype("u1")[:, ::-1],
    "int64": lambda: (SOUND * 2.0 ** 62).astype("i8"),
    "uint32 Fortran order": lambda: np.asfortranarray(((SOUND + 1) * 2.0 ** 31).astype("u4")),
    "one channel broadcast to two": lambda: np.broadcast_to(SOUND[0].astype("f"), SOUND.shape),
    "one dimension, strided": lambda: SOUND.astype("f")[0, ::2],
}


@pytest.mark.parametrize("chained", [False, True], ids=["process", "chain"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_any_layout_renders_as_its_float32_copy(fixtures_dir, layout, chained):
    # delay221 gives its input back once its latency is taken out, over pieces of 512.
    def plugin():
        p = sondrel.VstPlugin(dll=str(fixtures_dir / "delay221.so"))
        return sondrel.Chain([p]) if chained else p

    given = LAYOUTS[layout]()
    kept = given.copy()
    want = scaled(given)
    out = plugin().process(given)
    np.testing.assert_array_equal(out, np.broadcast_to(want, (2, want.shape[-1])))
    np.testing.assert_array_equal(out, plugin().process(want))
    np.testing.assert_array_equal(given, kept)


# Views far larger than memory: refused from their shape before anything is
# converted or copied (a copy of the first would be 16 GB).
HUGE = {
    "2^31 frames": (lambda: np.broadcast_to(np.float32(0), (2, 2 ** 31)),
                    "audio has 2147483648 frames, at most 2147483647 are taken at once"),
    "2^31 frames of float64": (lambda: np.broadcast_to(np.float64(0), (2, 2 ** 31)),
                               "audio has 2147483648 frames, at most 2147483647 are taken at once"),
    "three channels to two inputs": (lambda: np.broadcast_to(np.float32(0), (3, 2 ** 29)),
                                     "audio has 3 channels, the{first} plug-in takes 2"),
    "frames and a tail": (lambda: np.broadcast_to(np.int16(0), (2, 2 ** 31 - 44100)),
                          "audio has 2147439548 frames, at most 2147439547 are taken at once"),
}


@pytest.mark.parametrize("chained", [False, True], ids=["process", "chain"])
@pytest.mark.parametrize("case", HUGE)
def test_huge_views_are_refused_from_their_shape(fixtures_dir, case, chained):
    make, text = HUGE[case]
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "delay221.so"))
    target = sondrel.Chain([plugin]) if chained else plugin
    caller = "Chain.process" if chained else "VstPlugin.process"
    with pytest.raises(ValueError, match="^" + re.escape(f"{caller}: " + text.format(first=" first" * chained))):
        target.process(make(), tail=1.0 if case == "frames and a tail" else 0.0)


# ---- the Debian catalogue

# Each crashed or gave NaN in pieces of 16384 frames, or at 8192, or from 2048.
NAMED = {
    "ZamVerb": "/usr/lib/vst/ZamVerb-vst.so",
    "ZamHeadX2": "/usr/lib/vst/ZamHeadX2-vst.so",
    "comp-delay-mono": "/usr/lib/vst/lsp-plugins/comp-delay-mono.so",
    "comp-delay-stereo": "/usr/lib/vst/lsp-plugins/comp-delay-stereo.so",
    "comp-delay-x2-stereo": "/usr/lib/vst/lsp-plugins/comp-delay-x2-stereo.so",
    "sampler-mono": "/usr/lib/vst/lsp-plugins/sampler-mono.so",
    "sampler-stereo": "/usr/lib/vst/lsp-plugins/sampler-stereo.so",
    "multisampler-x12": "/usr/lib/vst/lsp-plugins/multisampler-x12.so",
    **{name: f"/usr/lib/vst/{name}.so" for name in
       ["ZynAlienWah", "ZynChorus", "ZynDistortion", "ZynDynamicFilter", "ZynEcho", "ZynPhaser", "ZynReverb"]},
}

NOISE_SCRIPT = """
import json, sys, numpy, sondrel
plugin = sondrel.VstPlugin(dll=sys.argv[1])
try:
    takes = plugin.num_inputs()
except Exception as e:
    print("RESULT " + json.dumps(["refused", str(e)]))
    raise SystemExit
noise = numpy.random.default_rng(7).uniform(-0.5, 0.5, (takes, 5 * 44100)).astype("f")
out = plugin.process(noise)
print("RESULT " + json.dumps(["finite" if numpy.isfinite(out).all() else "NaN", list(out.shape)]))
"""


def noise_through(path):
    result = run_python(NOISE_SCRIPT, args=[path], timeout=600)
    lines = [l for l in result.stdout.splitlines() if l.startswith("RESULT ")]
    return (result.returncode, json.loads(lines[-1][7:]) if lines else result.stderr[-2000:])


@pytest.mark.parametrize("name", NAMED)
def test_plugins_that_crashed_on_large_blocks_process_five_seconds_of_noise(name):
    assert Path(NAMED[name]).is_file(), f"{NAMED[name]} is not installed"
    code, result = noise_through(NAMED[name])
    assert code == 0, result
    assert result[0] == "finite" and result[1][1] == 5 * 44100, result


def test_the_whole_catalogue_processes_five_seconds_of_noise():
    files = sorted(str(p) for d in DEBIAN_FOLDERS for p in Path(d).rglob("*.so")
                   if str(p) not in NAMED.values())
    assert len(files) > 100, "the Debian plug-in packages are not installed"
    with concurrent.futures.ThreadPoolExecutor(max(2, min(6, (os.cpu_count() or 2) // 2))) as pool:
        results = dict(zip(files, pool.map(noise_through, files)))
    bad = {f: r for f, r in results.items() if r[0] != 0 or r[1][0] not in ("finite", "refused")}
    assert not bad
    # Only files that are no plug-in (a library the plug-ins share) are refused.
    refused = {f: r[1][1] for f, r in results.items() if r[1][0] == "refused"}
    assert all("Plugin main function could not be located" in why for why in refused.values()), refused
    assert len(refused) <= 2
