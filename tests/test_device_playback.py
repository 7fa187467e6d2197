"""What a PaAudioDevice plays, heard on a real audio server: the recorded 16-bit
samples against the engine's mix and normalization computed independently."""

import shutil
import subprocess
import textwrap

import numpy as np
import pytest

from conftest import isolated_limits
from device_child import run_child
from device_reference import expected_recording


def signal(n, seed):
    """Noise whose first value is loud, so the start of playback is plain in a recording."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-0.6, 0.6, n).astype("f")
    x[0] = 0.5
    return x


def record(server, body, channels=2, **arrays):
    """Runs body in a child playing into the server's sink of that many channels,
    with each array given by keyword bound to its name there; returns what was
    recorded and what the child reported."""
    loads = []
    for name, values in arrays.items():
        path = server.dir / f"{name}.npy"
        np.save(path, values)
        loads.append(f"{name} = np.load({str(path)!r})\n")
    return server.record(lambda: run_child("".join(loads) + textwrap.dedent(body), server.env(sink_channels=channels)),
                         channels)


def wav_file(server, name, data):
    """A 32-bit float WAV file of data, written by sox."""
    assert shutil.which("sox"), "sox is missing (Debian sox)"
    raw, wav = server.dir / f"{name}.raw", server.dir / f"{name}.wav"
    np.asarray(data, "<f4").tofile(raw)
    subprocess.run(["sox", "-t", "raw", "-r", "44100", "-e", "floating-point", "-b", "32", "-c", "1",
                    str(raw), str(wav)], check=True, capture_output=True)
    return wav


def first_sound(frames):
    nonzero = np.flatnonzero(np.any(frames != 0, axis=1))
    assert len(nonzero), "nothing was heard"
    return nonzero[0]


def assert_played(recorded, expected, tolerance):
    """The recording holds expected, aligned at the first sound of each, and silence after it."""
    start = first_sound(recorded) - first_sound(expected)
    assert start >= 0
    heard = recorded[start:start + len(expected)].astype(np.int32)
    assert len(heard) == len(expected), "the recording ends before the sound does"
    diff = np.abs(heard - expected.astype(np.int32))
    assert diff.max() <= tolerance, f"first difference at frame {np.argmax(diff.max(axis=1) > tolerance)}"
    # Nothing but silence after it.
    assert not recorded[start + len(expected):].any()


def test_short_blocks_are_completed_and_the_tail_is_heard(server):
    # 10000 values in blocks of 300: every device buffer of 1024 frames is made
    # of several pulls, and the last one (784 values) is heard, then silence.
    data = signal(10000, 1)
    recorded, asked = record(server, """
        src = Blocks(data, block=300)
        play(sondrel.PaAudioDevice(nframes=1024), src)
        report(src.asked[:5])
    """, data=data)
    expected, tol = expected_recording([data], 1024)
    assert_played(recorded, expected, tol)
    assert asked == [1024, 724, 424, 124, 1024]  # the rest of the block, then the next block


@pytest.mark.parametrize("fmt", ["int16", "int32", "float32", "int8", "uint8"])
def test_each_format_plays_in_its_own_sample_type(server, fmt):
    data = signal(5000, 2)
    recorded, _ = record(server, f"""
        play(sondrel.PaAudioDevice(format={fmt!r}, nframes=2048), Blocks(data))
        report(0)
    """, data=data)
    expected, tol = expected_recording([data], 2048, fmt=fmt)
    assert_played(recorded, expected, tol)


def test_a_format_given_as_code_plays_int16(server):
    # format=4 sizes the buffers for 4-byte samples while the stream plays int16.
    data = signal(5000, 3)
    recorded, _ = record(server, """
        play(sondrel.PaAudioDevice(format=4, nframes=2048), Blocks(data))
        report(0)
    """, data=data)
    expected, tol = expected_recording([data], 2048, fmt="int16")
    assert_played(recorded, expected, tol)


@pytest.mark.parametrize("channels", [1, 2, 4])
def test_each_value_goes_to_every_channel_of_its_frame(server, channels):
    data = signal(6000, 4)
    recorded, _ = record(server, f"""
        play(sondrel.PaAudioDevice(channels={channels}, nframes=1024), Blocks(data))
        report(0)
    """, channels=channels, data=data)
    expected, tol = expected_recording([data], 1024, channels=channels)
    assert_played(recorded, expected, tol)


def test_two_sources_are_mixed_and_normalized(server):
    a, b = signal(7000, 5), signal(3000, 6) * 3
    recorded, _ = record(server, """
        play(sondrel.PaAudioDevice(nframes=1024), Blocks(a, block=500),
             Blocks(b))
        report(0)
    """, a=a, b=b)
    expected, tol = expected_recording([a, b], 1024)
    assert_played(recorded, expected, tol)
    assert np.abs(recorded).max() == 29789  # the loudest value of a buffer is 1/1.1 of full scale


def tone(peak, seconds=1.5):
    """A 441 Hz sine: every 100 values one of them is exactly the peak."""
    return (peak * np.sin(2 * np.pi * 441 * np.arange(int(44100 * seconds)) / 44100)).astype("f")


HALF_SECOND = 22050
LEVELS = [  # what is played, the gain it must be heard at
    ("quiet", tone(0.25), 1.0),
    ("decaying", tone(0.5) * np.geomspace(1.0, 0.002, len(tone(1.0))).astype("f"), 1.0),
    ("loud", tone(2.0), 1 / 2.2),  # its peak, times 1.1, lands on full scale
    ("loud, then quiet", np.concatenate([tone(2.0, 0.5), tone(0.25, 1.0)]), 1 / 2.2),  # the gain carries on
]


@pytest.mark.parametrize("name, data, gain", LEVELS, ids=[row[0] for row in LEVELS])
def test_a_sound_plays_at_its_own_level_unless_it_would_pass_full_scale(server, name, data, gain):
    recorded, _ = record(server, """
        play(sondrel.PaAudioDevice(), Blocks(data))
        report(0)
    """, data=data)
    expected, tol = expected_recording([data], 4096)
    assert_played(recorded, expected, tol)
    start = first_sound(recorded) - first_sound(expected)
    heard = np.abs(recorded[start:start + len(data), 0].astype(np.int32)).reshape(-1, HALF_SECOND).max(axis=1)
    own = np.abs(data).reshape(-1, HALF_SECOND).max(axis=1) * gain * 32768
    assert np.abs(heard - own).max() <= 2, (heard, own.round())


def test_a_looping_source_plays_without_gaps(server):
    # A 700-value loop played three times over: the passes follow each other
    # within device buffers (at 700 and 1400, inside the first two), with no
    # silence between them. Buffers of 1024 let the stream's first burst hold
    # all 2100 values, so a busy machine's late pull cannot put a gap of its own in.
    data = signal(700, 7)
    recorded, _ = record(server, """
        play(sondrel.PaAudioDevice(nframes=1024), Blocks(data, loops=2))
        report(0)
    """, data=data)
    expected, tol = expected_recording([np.tile(data, 3)], 1024)
    assert_played(recorded, expected, tol)


def test_non_finite_values_are_silent_and_leave_the_gain_alone(server):
    data = signal(3000, 8)
    data[[10, 1500, 2500]] = [np.nan, np.inf, -np.inf]
    recorded, _ = record(server, """
        play(sondrel.PaAudioDevice(), Blocks(data))
        report(0)
    """, data=data)
    expected, tol = expected_recording([data], 4096)
    assert_played(recorded, expected, tol)
    assert not recorded[np.flatnonzero(np.any(recorded != 0, axis=1))[0] + 10].any()


def test_a_snippet_plays_once_to_its_last_value(server):
    # attach() plays a snippet through a loop of one pass; 20000 values are four
    # full buffers and a last one of 3616, all heard. (sox stores the values
    # through its integer pipeline: what the snippet holds is the reference.)
    data = signal(20000, 9)
    recorded, held = record(server, f"""
        snippet = sondrel.AudioSnippet(filename={str(wav_file(server, "once", data))!r})
        d = sondrel.PaAudioDevice()
        d.attach(snippet)
        d.open()
        d.start()
        time.sleep(1.5)
        d.stop()
        d.close()
        report(snippet._audiodata().getarray().tolist())
    """)
    assert len(held) == len(data)
    expected, tol = expected_recording([np.asarray(held, "f")], 4096)
    assert_played(recorded, expected, tol)


def test_an_audio_loop_plays_its_passes_back_to_back(server):
    data = signal(1500, 10)
    recorded, held = record(server, f"""
        snippet = sondrel.AudioSnippet(filename={str(wav_file(server, "loop", data))!r})
        d = sondrel.PaAudioDevice(nframes=1024)
        d.attach(sondrel.AudioLoop(snippet, loops=3))
        d.open()
        d.start()
        time.sleep(1.0)
        d.stop()
        d.close()
        report(snippet._audiodata().getarray().tolist())
    """)
    expected, tol = expected_recording([np.tile(np.asarray(held, "f"), 4)], 1024)
    assert_played(recorded, expected, tol)


@pytest.mark.parametrize("isolated", [False, True])
def test_dravelin_fed_by_a_loop_is_heard_ring_modulated(server, dravelin_path, isolated):
    # Dravelin's first program: a 1000 Hz sine carrier at full depth. A 300 Hz
    # tone comes out as 700 Hz and 1300 Hz, exactly as the same chain renders
    # it offline in-process (the live plug-in may run in a host process of its own).
    rate, blocks, nframes = 44100, 24, 1024
    tone = np.cos(2 * np.pi * 300 * np.arange(rate // 10) / rate).astype("f")  # 30 periods: loops seamlessly
    wav = str(wav_file(server, "tone", tone))
    recorded, offline = record(server, f"""
        d = sondrel.PaAudioDevice(nframes={nframes})
        def chain(isolated):
            plugin = sondrel.VstPlugin(dll={str(dravelin_path)!r}, isolated=isolated, **{isolated_limits()!r})
            plugin.setinput(sondrel.AudioLoop(sondrel.AudioSnippet(filename={wav!r}), loops=-1))
            return plugin
        live, reference = chain({isolated}), chain(False)
        d.attach(live)
        d.open()
        d.start()
        time.sleep(1.5)
        d.stop()
        d.close()
        report(np.concatenate([reference._grabdata({nframes}) for _ in range({blocks})]).tolist())
    """)
    offline = np.asarray(offline, "f")
    expected, tol = expected_recording([offline], nframes)
    start = first_sound(recorded) - first_sound(expected)
    heard = recorded[start:start + len(expected), 0].astype(np.int32)
    assert np.abs(heard - expected[:, 0]).max() <= tol
    spectrum = np.abs(np.fft.rfft(heard[:rate // 2] * np.hanning(rate // 2)))
    freqs = np.fft.rfftfreq(rate // 2, 1 / rate)
    loud = set(np.round(freqs[spectrum > spectrum.max() / 10]).astype(int))
    assert loud and loud <= {698, 700, 702, 1298, 1300, 1302}


def test_blocks_longer_than_asked_are_cut(server):
    # A source answering twice the values asked for: only the first nframes of
    # each block are mixed, the rest never reaches the device.
    data = signal(8192, 11)
    recorded, _ = record(server, """
        class TooLong(Blocks):
            def _grabdata(self, leng):
                out = self.data[self.pos:self.pos + 2 * leng]
                self.pos += len(out)
                return out
        play(sondrel.PaAudioDevice(nframes=1024), TooLong(data))
        report(0)
    """, data=data)
    kept = data.reshape(-1, 2048)[:, :1024].ravel()
    expected, tol = expected_recording([kept], 1024)
    assert_played(recorded, expected, tol)


@pytest.mark.parametrize("timer", ["imported", "replaced"])
def test_both_monitor_paths_play_the_reference(server, timer):
    # The monitor's own cycles, and one timer a cycle once sondrel.Timer is
    # replaced: the same buffers, in order, with no gap. At the default 4096
    # frames (93 ms a buffer) a timer path late by a few ticks on a busy
    # machine still has a buffer to play; at 1024 frames it missed one in
    # about eight runs here, the lateness the native path exists to avoid.
    data = signal(20000, 12)
    replace = timer == "replaced"
    recorded, _ = record(server, f"""
        if {replace}:
            import threading
            sondrel.Timer = type("OwnTimer", (threading.Timer,), {{}})
        play(sondrel.PaAudioDevice(), Blocks(data))
        report(0)
    """, data=data)
    expected, tol = expected_recording([data], 4096)
    assert_played(recorded, expected, tol)
