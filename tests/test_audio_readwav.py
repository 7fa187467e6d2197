"""Reading sound files into _audiodata: every sample width and container that sox
writes, conversion to 44100 Hz, and files that must be refused cleanly."""

import os
import struct
import textwrap
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import sondrel
from conftest import child_result, run_python
from sound_files import audiodata_with, encode, picked, resampled_length, run_tool, silence, tones
from tracebacks import innermost_entry

# (container, sox options, the format's step: values land within half of it)
LOSSLESS = [
    ("wav", ["-e", "unsigned-integer", "-b", "8"], 2.0 ** -7),
    ("wav", ["-e", "signed-integer", "-b", "16"], 2.0 ** -15),
    ("wav", ["-e", "signed-integer", "-b", "24"], 2.0 ** -23),
    ("wav", ["-e", "signed-integer", "-b", "32"], 2.0 ** -31),
    ("wav", ["-e", "floating-point", "-b", "32"], 2.0 ** -31),
    ("flac", ["-b", "16"], 2.0 ** -15),
    ("flac", ["-b", "24"], 2.0 ** -23),
    ("aiff", ["-b", "16"], 2.0 ** -15),
]
RATES = [22050, 44100, 48000]
CHANNELS = [1, 2]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def channels_of(d):
    """The instance's channel count, seen through resample: four mono values at
    44100 stay as they are for one channel and are doubled into frames for two."""
    out = sondrel._audiodata.resample(d, np.array([1, 2, 3, 4], dtype="f"), 44100, 1)
    return {(1, 2, 3, 4): 1, (1, 1, 2, 2): 2}[tuple(out)]


def expected(values, rate, channels):
    """What a file of these values reads as: picked to 44100 when at another rate."""
    if rate == 44100:
        return np.asarray(values, dtype="f")
    return picked(values, channels, channels, 44100 / rate, resampled_length(len(values), rate))


def read_with_soundfile(path):
    return sf.read(str(path), dtype="float32", always_2d=True)[0].reshape(-1)


@pytest.mark.parametrize("channels", CHANNELS)
@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("container, options, step", LOSSLESS)
def test_lossless_file_reads_as_written(tmp_path, container, options, step, rate, channels):
    src = tones(rate // 5, rate, channels)  # 0.2 s: more than one 5000-frame block
    path = encode(src, tmp_path / f"tones.{container}", rate, channels, *options)
    d = sondrel._audiodata()
    assert d.readwav(str(path)) is d
    got = d.getarray()
    assert got.dtype == np.float32 and got.ndim == 1
    np.testing.assert_array_equal(got, expected(read_with_soundfile(path), rate, channels))
    assert np.abs(got - expected(src, rate, channels)).max() <= step / 2 + 1e-7
    assert channels_of(d) == channels


@pytest.mark.parametrize("rate, channels", [(48000, 4), (22050, 3), (96000, 6), (44100, 4)])
def test_more_than_two_channels_come_back_as_whole_frames(tmp_path, rate, channels):
    src = tones(rate // 5, rate, channels)
    path = encode(src, tmp_path / "multi.wav", rate, channels, "-e", "floating-point", "-b", "32")
    got = sondrel._audiodata(filename=str(path)).getarray()
    assert len(got) == resampled_length(len(src), rate)
    np.testing.assert_array_equal(got, expected(read_with_soundfile(path), rate, channels))
    # Each frame is one of the file's, its channels in their order (tones differ by channel).
    np.testing.assert_allclose(got, expected(src, rate, channels), atol=1e-6)


@pytest.mark.parametrize("channels", CHANNELS)
@pytest.mark.parametrize("rate", RATES)
def test_ogg_vorbis_reads_as_libsndfile_decodes_it(tmp_path, rate, channels):
    src = tones(rate // 5, rate, channels)
    path = encode(src, tmp_path / "tones.ogg", rate, channels)
    got = sondrel._audiodata(filename=str(path)).getarray()
    # python-soundfile brings its own build of libsndfile and the Vorbis decoder,
    # whose floating-point decoding may differ from the system's in the last bits.
    np.testing.assert_allclose(got, expected(read_with_soundfile(path), rate, channels), rtol=0, atol=1e-6)
    error = got - expected(src, rate, channels)
    assert np.sqrt(np.mean(error ** 2)) < 0.02  # lossy, but the same tones


def test_speech_at_22050_is_doubled(tmp_path):
    path = tmp_path / "speech.wav"
    run_tool("espeak-ng", "-w", path, "Sound files are read in blocks of five thousand frames.")
    data, rate = sf.read(str(path), dtype="float32")
    assert rate == 22050 and data.ndim == 1 and np.abs(data).max() > 0.05
    got = sondrel._audiodata(filename=str(path)).getarray()
    np.testing.assert_array_equal(got, np.repeat(data, 2))


@pytest.mark.parametrize("frames, channels", [(12000, 1), (7000, 2), (5000, 1), (10001, 2), (1, 1), (0, 2)])
def test_block_boundaries(tmp_path, frames, channels):
    src = tones(frames, 44100, channels)
    path = encode(src, tmp_path / "blocks.wav", 44100, channels, "-e", "floating-point", "-b", "32")
    d = sondrel._audiodata(filename=str(path))
    got = d.getarray()
    assert len(got) == frames * channels == d.samples()
    np.testing.assert_array_equal(got, read_with_soundfile(path))
    np.testing.assert_allclose(got, src, atol=1e-6)
    assert d.duration() == frames * channels / 44100


@pytest.mark.parametrize("form", [str, os.fsencode, Path])
def test_path_forms(tmp_path, form):
    path = silence(tmp_path / "five.wav", 5)
    d = sondrel._audiodata()
    d.readwav(wavfile=form(str(path)))
    assert d.samples() == 5


def test_snippet_of_48k_stereo_matches_soundfile_picks(tmp_path):
    src = tones(48000, 48000, 2)
    path = encode(src, tmp_path / "stereo48k.wav", 48000, 2, "-b", "16")
    s = sondrel.AudioSnippet(filename=str(path))
    got = s._audiodata().getarray()
    assert len(got) == 88200
    np.testing.assert_array_equal(got, expected(read_with_soundfile(path), 48000, 2))


def test_snippet_prefers_the_file_over_data(tmp_path):
    path = silence(tmp_path / "seven.wav", 7)
    other = audiodata_with([1, 2, 3], tmp_path)
    s = sondrel.AudioSnippet(data=other, filename=str(path))
    assert s._audiodata() is not other and s._audiodata().samples() == 7


def test_constructor_reads_through_readwav_only_when_named(tmp_path):
    calls = []

    class Recording(sondrel._audiodata):
        def readwav(self, wavfile):
            calls.append(wavfile)
            return super().readwav(wavfile)

    path = str(silence(tmp_path / "three.wav", 3))
    assert Recording(filename=path).samples() == 3
    assert Recording(filename="").getarray() is None
    assert calls == [path]


# --- files that must be refused ---------------------------------------------------------

def riff_header(channels, bits, data_bytes, rate=8000):
    """A WAV header announcing data_bytes of PCM: the one thing no encoder writes
    is a header announcing more than the module may hold."""
    align = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * align, align, bits)
    return (b"RIFF" + struct.pack("<I", (36 + data_bytes) & 0xFFFFFFFF) + b"WAVE" + b"fmt " +
            struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", data_bytes))


def make_bad(kind, tmp_path):
    path = tmp_path / f"{kind}.wav"
    if kind == "missing":
        pass
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "truncated header":
        good = encode(tones(100, 44100, 1), tmp_path / "good.wav", 44100, 1, "-b", "16")
        path.write_bytes(good.read_bytes()[:20])
    elif kind == "text":
        path.write_text("This is not a sound file, only text that claims to be one.\n" * 20)
    elif kind == "too many values":
        # 2147483640 stereo 8-bit frames: 4294967280 values, beyond a signed 32-bit
        # count. The data is a hole in a sparse file, so it costs no disk space.
        data_bytes = 0xFFFFFFF0
        with open(path, "wb") as f:
            f.write(riff_header(2, 8, data_bytes))
            f.truncate(44 + data_bytes)
    return path


OPEN_FAILURES = ["missing", "empty", "truncated header", "text"]


@pytest.mark.parametrize("kind", OPEN_FAILURES + ["too many values"])
def test_refused_file_leaves_instance_and_no_open_file(tmp_path, capfd, kind):
    path = make_bad(kind, tmp_path)
    d = audiodata_with([0.5, -0.5, 0.25], tmp_path)
    before_array, before_fds = d.getarray(), open_fds()
    capfd.readouterr()
    with pytest.raises(Exception) as raised:
        d.readwav(str(path))
    assert type(raised.value) is Exception
    message = str(raised.value)
    err = capfd.readouterr().err
    if kind in OPEN_FAILURES:
        assert message == "Error opening input file '%s'" % path
        assert err.strip(), "libsndfile's reason belongs on standard error"
    else:
        assert message.startswith("_audiodata.readwav: ") and "2147483640 frames of 2 channels" in message
    assert d.getarray() is before_array and list(before_array) == [0.5, -0.5, 0.25]
    assert channels_of(d) == 1
    assert open_fds() == before_fds
    assert innermost_entry(raised).name == "sondrel._audiodata.readwav"


def test_a_bytes_path_is_shown_as_text_in_the_message(tmp_path):
    path = tmp_path / "missing é.wav"
    with pytest.raises(Exception) as raised:
        sondrel._audiodata().readwav(os.fsencode(path))
    assert str(raised.value) == f"Error opening input file '{path}'"


def test_missing_file_through_snippet(tmp_path):
    with pytest.raises(Exception, match=r"^Error opening input file 'missing\.wav'$"):
        sondrel.AudioSnippet(filename="missing.wav")


@pytest.mark.parametrize("wavfile", [12, None, 3.5])
def test_non_path_is_a_type_error(tmp_path, wavfile):
    d = audiodata_with([1.0], tmp_path)
    before = d.getarray()
    with pytest.raises(TypeError):
        d.readwav(wavfile)
    assert d.getarray() is before


class Refusing(sondrel._audiodata):
    def resample(self, inarr, inrate, inchannels):
        raise RuntimeError("no conversion today")


def test_failing_resample_still_closes_the_file(tmp_path):
    path = encode(tones(4800, 48000, 2), tmp_path / "at48k.wav", 48000, 2, "-b", "16")
    d = Refusing()
    before = open_fds()
    with pytest.raises(RuntimeError, match="no conversion today") as raised:
        d.readwav(str(path))
    assert open_fds() == before
    assert [e.name for e in raised.traceback[-2:]] == ["sondrel._audiodata.readwav", "resample"]


def test_a_failing_resample_leaves_the_instance_as_it_was(tmp_path):
    d = Refusing(filename=str(silence(tmp_path / "three.wav", 3)))
    before = d.getarray()
    with pytest.raises(RuntimeError, match="no conversion today"):
        d.readwav(str(encode(tones(4800, 48000, 2), tmp_path / "at48k.wav", 48000, 2, "-b", "16")))
    assert d.getarray() is before and channels_of(d) == 1


def test_file_at_44100_is_not_resampled(tmp_path):
    path = encode(tones(4800, 44100, 2), tmp_path / "at44k.wav", 44100, 2, "-b", "16")
    assert Refusing(filename=str(path)).samples() == 9600


# --- lengths a file announces, and reading it without the interpreter lock ----------------

def claim_flac_frames(path, frames):
    """Writes `frames` as the total in the FLAC file's STREAMINFO (0: length unknown,
    as the format allows); the audio stays as the encoder wrote it."""
    data = bytearray(path.read_bytes())
    assert data[:4] == b"fLaC" and data[4] & 0x7F == 0, "STREAMINFO comes first"
    data[21] = (data[21] & 0xF0) | (frames >> 32)
    data[22:26] = (frames & 0xFFFFFFFF).to_bytes(4, "big")
    path.write_bytes(bytes(data))


def test_a_header_claiming_more_than_the_file_holds_gives_what_was_decoded(tmp_path):
    path = encode(tones(3000, 44100, 1), tmp_path / "claims.flac", 44100, 1, "-b", "16")
    decoded = read_with_soundfile(path)
    claim_flac_frames(path, 20_000_000)
    got = sondrel._audiodata(filename=str(path)).getarray()
    assert len(got) == 3000
    np.testing.assert_array_equal(got, decoded)


@pytest.mark.parametrize("frames, rate, channels", [
    (3000, 44100, 1),
    (200_000, 44100, 2),    # longer than the first blocks: the array grows twice
    (140_000, 48000, 3),    # and is resampled afterwards
])
def test_a_file_of_unknown_length_is_read_to_its_end(tmp_path, frames, rate, channels):
    path = encode(tones(frames, rate, channels), tmp_path / "open-ended.flac", rate, channels, "-b", "16")
    decoded = read_with_soundfile(path)
    claim_flac_frames(path, 0)
    got = sondrel._audiodata(filename=str(path)).getarray()
    np.testing.assert_array_equal(got, expected(decoded, rate, channels))


def test_a_fifo_fed_by_a_thread_of_the_same_process_is_read(tmp_path):
    # Several times what a pipe holds: the feeding thread must run while the
    # file is opened and while it is decoded.
    wav = encode(tones(100_000, 48000, 2), tmp_path / "fed.wav", 48000, 2, "-e", "floating-point", "-b", "32")
    fifo, out = tmp_path / "fifo.wav", tmp_path / "read.npy"
    os.mkfifo(fifo)
    code = textwrap.dedent(f"""
        import faulthandler, json, threading, numpy, sondrel
        faulthandler.dump_traceback_later(60, exit=True)   # a deadlock ends the child
        def feed():
            with open({str(wav)!r}, "rb") as source, open({str(fifo)!r}, "wb") as sink:
                sink.write(source.read())
        feeder = threading.Thread(target=feed)
        feeder.start()
        d = sondrel._audiodata(filename={str(fifo)!r})
        feeder.join()
        numpy.save({str(out)!r}, d.getarray())
        print("RESULT", json.dumps(d.samples()))
    """)
    assert child_result(code) == resampled_length(200_000, 48000)
    np.testing.assert_array_equal(np.load(out), expected(read_with_soundfile(wav), 48000, 2))


def test_exit_while_daemon_threads_read_and_stretch(tmp_path):
    # At exit a thread outside the interpreter lock is ended as it takes the lock
    # back: that must unwind it quietly, not abort the process.
    path = encode(tones(48000 * 20, 48000, 2), tmp_path / "long.wav", 48000, 2, "-b", "16")
    code = textwrap.dedent(f"""
        import threading, time, sondrel
        def read():
            while True:
                sondrel._audiodata(filename={str(path)!r})
        def stretch():
            d = sondrel._audiodata(filename={str(path)!r})
            while True:
                d.stretch(1)
        for work in (read, stretch):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
    """)
    for _ in range(3):
        result = run_python(code)
        assert (result.returncode, result.stdout) == (0, "exiting\n"), result.stderr[-2000:]
