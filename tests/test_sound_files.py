"""sondrel.read, sondrel.write and sondrel.resample: sound files of every family
in and out, files made by real encoders (sox) read as python-soundfile reads
them, rates converted by libsoxr, and the errors a user meets."""

import os
import resource
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile

import sondrel
from conftest import child_env, child_result
from sound_files import encode, run_tool, tones


def planar(values, channels):
    """Interleaved values (as tones gives them) as (channels, frames)."""
    return np.ascontiguousarray(np.asarray(values, "f").reshape(-1, channels).T)


def sine(frames, rate, hz=1000.0, channels=2, amplitude=0.5):
    t = np.arange(frames) / rate
    return np.stack([amplitude * np.sin(2 * np.pi * hz * (c + 1) * t) for c in range(channels)]).astype("f")


# ---- round trips: what is written reads back bit for bit, or within its encoding's steps

# (file name, write keywords, values' dtype, largest difference allowed: 0 is bit for bit)
ROUND_TRIPS = [
    ("float.wav", {}, "float32", 0),
    ("double.wav", {}, "float64", 0),
    ("short.wav", {}, "int16", 0),
    ("int.wav", {}, "int32", 0),
    ("pcm16.wav", {"subtype": "PCM_16"}, "float32", 2.0 ** -15),
    ("deep.flac", {}, "float32", 2.0 ** -23),
    ("short.flac", {}, "int16", 0),
    ("float.aiff", {}, "float32", 0),
    ("float.caf", {}, "float32", 0),
    ("float.w64", {}, "float32", 0),
    ("float.rf64", {}, "float32", 0),
    ("pcm24.au", {"subtype": "PCM_24"}, "float32", 2.0 ** -23),
    ("named.snd", {"format": "AU", "subtype": "FLOAT"}, "float32", 0),
]


@pytest.mark.parametrize("name, keywords, dtype, step", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_what_is_written_reads_back_within_its_encoding(tmp_path, name, keywords, dtype, step):
    audio = planar(tones(3001, 44100, 3), 3)
    if dtype.startswith("int"):
        audio = np.round(audio * np.iinfo(dtype).max).astype(dtype)
    elif dtype == "float64":
        audio = audio.astype("float64") / 3.0  # values a float32 could not hold
    path = tmp_path / name
    assert sondrel.write(path, audio, 44100, **keywords) == 0
    got, rate = sondrel.read(path, dtype=dtype)
    assert rate == 44100 and got.dtype == audio.dtype and got.shape == audio.shape
    if step == 0:
        np.testing.assert_array_equal(got, audio)
    else:
        np.testing.assert_allclose(got, audio, rtol=0, atol=step)
        assert not np.array_equal(got, audio)  # the encoding did quantise
    assert sorted(os.listdir(tmp_path)) == [name]  # no temporary file left beside it


@pytest.mark.parametrize("name, rate", [("vorbis.ogg", 44100), ("speech.opus", 48000), ("song.mp3", 44100)])
def test_lossy_encodings_keep_the_sound(tmp_path, name, rate):
    audio = sine(rate, rate, hz=440)
    path = tmp_path / name
    assert sondrel.write(path, audio, rate) == 0
    got, got_rate = sondrel.read(path)
    assert got_rate == rate and got.shape == audio.shape
    middle = slice(rate // 10, -rate // 10)  # the encoders' own edges left out
    error = np.sqrt(np.mean((got[:, middle] - audio[:, middle]) ** 2)) / np.sqrt(np.mean(audio ** 2))
    assert error < 0.05


# ---- files made by sox, read as python-soundfile (its own libsndfile) reads them

# (name, sox's format options, channels, rate)
SOX_FILES = [
    ("pcm16.wav", ("-b", "16"), 2, 44100),
    ("float.wav", ("-e", "floating-point", "-b", "32"), 1, 48000),
    ("pcm24.flac", ("-b", "24"), 2, 96000),
    ("pcm16.aiff", ("-b", "16"), 3, 22050),
    ("pcm16.caf", ("-b", "16"), 2, 44100),
    ("pcm24.w64", ("-b", "24"), 1, 44100),
]


@pytest.mark.parametrize("name, options, channels, rate", SOX_FILES, ids=[f[0] for f in SOX_FILES])
def test_files_made_by_sox_read_as_soundfile_reads_them(tmp_path, name, options, channels, rate):
    path = encode(tones(rate // 2 + 7, rate, channels), tmp_path / name, rate, channels, *options)
    expected, expected_rate = soundfile.read(path, dtype="float32", always_2d=True)
    got, got_rate = sondrel.read(str(path))
    assert got_rate == expected_rate == rate
    np.testing.assert_array_equal(got, expected.T)
    shorts, _ = sondrel.read(path, dtype="int16", start=100, frames=1000)
    np.testing.assert_array_equal(shorts, soundfile.read(path, dtype="int16", start=100, frames=1000,
                                                         always_2d=True)[0].T)


def test_vorbis_by_sox_reads_as_soundfile_reads_it(tmp_path):
    path = encode(tones(22050, 44100, 2), tmp_path / "take.ogg", 44100, 2)
    expected, _ = soundfile.read(path, dtype="float32", always_2d=True)
    got, _ = sondrel.read(path)
    # python-soundfile brings its own Vorbis decoder, which rounds otherwise.
    np.testing.assert_allclose(got, expected.T, rtol=0, atol=1e-6)


@pytest.mark.parametrize("channels, rule", [
    (1, lambda a: a.mean(axis=0, keepdims=True)),
    (2, lambda a: a[:2]),
    (5, lambda a: a[[0, 1, 2, 0, 1]]),
])
def test_channels_are_mixed_or_spread(tmp_path, channels, rule):
    audio = planar(tones(2000, 44100, 3), 3)
    sondrel.write(tmp_path / "three.wav", audio, 44100)
    got, _ = sondrel.read(tmp_path / "three.wav", channels=channels)
    np.testing.assert_allclose(got, rule(audio), rtol=0, atol=1e-7)


@pytest.mark.parametrize("start, frames, expected", [(0, None, (0, 2000)), (500, None, (500, 2000)),
                                                      (500, 300, (500, 800)), (1900, 300, (1900, 2000)),
                                                      (2500, None, (2000, 2000))])
def test_start_and_frames_pick_a_stretch(tmp_path, start, frames, expected):
    audio = planar(tones(2000, 44100, 2), 2)
    sondrel.write(tmp_path / "take.flac", audio, 44100, subtype="PCM_24")
    whole, _ = sondrel.read(tmp_path / "take.flac")
    got, _ = sondrel.read(tmp_path / "take.flac", start=start, frames=frames)
    np.testing.assert_array_equal(got, whole[:, expected[0]:expected[1]])


@pytest.mark.parametrize("name, options", [("long.flac", ("-b", "24")), ("long.wav", ("-b", "16"))])
def test_a_long_file_read_in_stretches_at_once_reads_as_one_read(tmp_path, name, options):
    # Over a million frames: read by several readers, each from its own place.
    path = tmp_path / name
    run_tool("sox", "-D", "-n", "-r", 48000, "-c", 2, *options, path, "synth", "26s", "whitenoise", "vol", 0.5)
    expected, _ = soundfile.read(path, dtype="float32", always_2d=True, start=12345)
    got, _ = sondrel.read(path, start=12345)
    np.testing.assert_array_equal(got, expected.T)
    np.testing.assert_array_equal(sondrel.read(path, channels=1)[0], sondrel.read(path)[0].mean(axis=0, keepdims=True))
    np.testing.assert_array_equal(sondrel.read(path, 44100, start=12345)[0], sondrel.resample(got, 48000, 44100))


def test_a_pipe_of_unknown_length_reads_whole(tmp_path):
    path = encode(tones(30000, 48000, 2), tmp_path / "take.wav", 48000, 2)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    feeder = subprocess.Popen(["sox", path, "-t", "wav", str(fifo)])  # a WAV header without sizes
    got, rate = sondrel.read(fifo, 44100)
    assert feeder.wait() == 0
    np.testing.assert_array_equal(got, sondrel.read(path, 44100)[0])
    assert rate == 44100


def test_a_path_with_a_tilde_is_expanded(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    audio = sine(100, 44100)
    sondrel.write("~/tone.wav", audio, 44100)
    assert (tmp_path / "tone.wav").is_file()
    np.testing.assert_array_equal(sondrel.read("~/tone.wav")[0], audio)


# ---- rates

RATES = [(48000, 44100), (44100, 48000), (96000, 44100), (22050, 44100), (44100, 8000)]


@pytest.mark.parametrize("from_rate, to_rate", RATES)
def test_resample_keeps_a_tone_at_its_pitch(from_rate, to_rate):
    frames = from_rate // 2 + 3
    hz = 0.2 * min(from_rate, to_rate)  # well inside both bands
    got = sondrel.resample(sine(frames, from_rate, hz=hz, channels=1), from_rate, to_rate)
    assert got.shape == (1, round(frames * to_rate / from_rate)) and got.dtype == np.float32
    want = sine(got.shape[1], to_rate, hz=hz, channels=1)
    edge = to_rate // 50  # the filter's start and end
    assert np.abs(got[:, edge:-edge] - want[:, edge:-edge]).max() < 1e-4


def test_read_at_a_rate_gives_what_resample_of_the_file_gives(tmp_path):
    path = encode(tones(100001, 48000, 2), tmp_path / "take.flac", 48000, 2, "-b", "24")
    whole, rate = sondrel.read(path)
    for dtype in ("float32", "float64"):
        got, got_rate = sondrel.read(path, 44100, dtype=dtype)
        assert got_rate == 44100 and got.dtype == dtype
        np.testing.assert_array_equal(got, sondrel.resample(whole.astype(dtype), rate, 44100))
    same, same_rate = sondrel.read(path, 48000)
    assert same_rate == 48000
    np.testing.assert_array_equal(same, whole)


def test_resample_keeps_the_shape_it_was_given():
    mono = sine(4800, 48000, channels=1)
    assert sondrel.resample(mono[0], 48000, 44100).shape == (4410,)
    np.testing.assert_array_equal(sondrel.resample(mono[0], 48000, 44100), sondrel.resample(mono, 48000, 44100)[0])
    assert sondrel.resample(mono.astype("float64"), 48000, 44100, quality="vhq").dtype == np.float64


def test_a_snippet_from_an_array_joins_the_chain_at_44100(tmp_path):
    audio = sine(4800, 48000)
    snippet = sondrel.AudioSnippet.from_array(audio, 48000)
    values = snippet._audiodata().getarray()
    np.testing.assert_array_equal(values, sondrel.resample(audio, 48000, 44100).T.reshape(-1))
    assert snippet.duration() == 2 * 4410 / 44100  # values, as every snippet counts them
    mono = sondrel.AudioSnippet.from_array(audio, 48000, mono=True)
    np.testing.assert_allclose(mono._audiodata().getarray(),
                               sondrel.resample(audio.mean(axis=0), 48000, 44100), rtol=0, atol=1e-6)
    loop = sondrel.AudioLoop(mono, loops=-1)
    np.testing.assert_array_equal(loop._grabdata(4410), mono._audiodata().getarray())


# ---- clipping

@pytest.mark.parametrize("name, subtype, clipped", [("loud.flac", None, 3), ("loud.wav", "PCM_16", 3),
                                                    ("loud.wav", None, 0)])
def test_values_past_full_scale_are_counted_where_they_clip(tmp_path, name, subtype, clipped):
    audio = sine(1000, 44100)
    audio[0, [10, 20]] = [1.5, -2.0]
    audio[1, 30] = 1.01
    assert sondrel.write(tmp_path / name, audio, 44100, subtype=subtype) == clipped
    got, _ = sondrel.read(tmp_path / name)
    if clipped:  # held at full scale, not wrapped round
        assert got[0, 10] > 0.999 and got[0, 20] == -1.0 and got[1, 30] > 0.999
    else:
        np.testing.assert_array_equal(got, audio)


# ---- errors

def test_errors_name_the_file_and_the_reason(tmp_path):
    text = tmp_path / "notes.wav"
    text.write_text("not a sound\n" * 20)
    with pytest.raises(FileNotFoundError, match="No such file or directory") as missing:
        sondrel.read(tmp_path / "missing.wav")
    assert missing.value.filename == str(tmp_path / "missing.wav")
    with pytest.raises(IsADirectoryError):
        sondrel.read(tmp_path)
    with pytest.raises(OSError, match=r"notes\.wav.*(not recogni|unknown format|malformed)"):
        sondrel.read(text)
    with pytest.raises(ValueError, match=r"take\.xyz.*no format is known.*\.wav .*format="):
        sondrel.write(tmp_path / "take.xyz", sine(10, 44100), 44100)
    with pytest.raises(ValueError, match="subtype 'PCM_99'"):
        sondrel.write(tmp_path / "take.wav", sine(10, 44100), 44100, subtype="PCM_99")
    with pytest.raises(OSError, match=r"take\.opus.*Opus only supports sample rates"):  # libsndfile's reason
        sondrel.write(tmp_path / "take.opus", sine(10, 44100), 96000)
    with pytest.raises(FileNotFoundError):
        sondrel.write(tmp_path / "no-folder" / "take.wav", sine(10, 44100), 44100)
    with pytest.raises(ValueError, match="pass audio.T"):
        sondrel.write(tmp_path / "take.wav", sine(1000, 44100).T.copy(), 44100)
    with pytest.raises(ValueError, match="dtype must be"):
        sondrel.read(text, dtype="int8")
    with pytest.raises(ValueError, match="quality must be one of 'quick'"):
        sondrel.resample(sine(10, 44100), 44100, 48000, quality="best")
    assert sorted(os.listdir(tmp_path)) == ["notes.wav"]


def test_a_file_larger_than_memory_is_refused_before_anything_is_allocated(tmp_path):
    # An RF64 file of 2 TiB whose data is a hole (a sparse file takes no disk).
    path = tmp_path / "huge.rf64"
    sondrel.write(path, np.zeros((8, 10), "f"), 44100)
    header = bytearray(path.read_bytes())
    size = 1 << 41
    frames = (size - len(header)) // 32  # 8 float channels
    at = header.index(b"ds64") + 8  # RIFF size, data size, frames: 64 bits each
    header[at:at + 24] = b"".join(n.to_bytes(8, "little") for n in (size - 8, frames * 32, frames))
    path.write_bytes(header)
    os.truncate(path, size)
    with pytest.raises(MemoryError, match=r"huge\.rf64 needs 2199\d{3} MB, more than this machine's"):
        sondrel.read(path)


FULL_DISK = textwrap.dedent("""
    import json, os, sys, numpy, sondrel
    target = sys.argv[1]
    try:
        sondrel.write(target, numpy.zeros((2, 1 << 20), "f"), 44100)
        print("RESULT " + json.dumps(["written"]))
    except OSError as e:
        print("RESULT " + json.dumps([type(e).__name__, e.errno, sorted(os.listdir(os.path.dirname(target)))]))
""")


def test_a_full_disk_fails_the_write_and_leaves_nothing(tmp_path):
    # A tiny tmpfs where the machine lets it be mounted, else a file-size limit:
    # the system refuses the write part way through either way.
    small = tmp_path / "small"
    small.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(small)],
                             capture_output=True).returncode == 0
    try:
        if mounted:
            got = child_result(FULL_DISK, [small / "take.wav"])
            assert got == ["OSError", 28, []]  # ENOSPC: No space left on device
        else:
            def limited():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
            done = subprocess.run([sys.executable, "-c", FULL_DISK, str(small / "take.wav")], capture_output=True,
                                  text=True, env=child_env(), preexec_fn=limited)
            assert done.stdout.strip().splitlines()[-1] == 'RESULT ["OSError", 27, []]', done.stderr  # EFBIG
    finally:
        if mounted:
            run_tool("umount", small)


def test_what_a_write_ended_midway_leaves_is_removed_and_nothing_else(tmp_path):
    # A file-size limit ends the writer by SIGXFSZ part way through, as a killed worker is ended.
    target = tmp_path / "take.wav"
    write = ("import numpy, signal, sondrel, sys; signal.signal(signal.SIGXFSZ, signal.SIG_DFL); "
             "sondrel.write(sys.argv[1], numpy.zeros((2, 1 << 20), 'f'), 44100)")
    done = subprocess.run([sys.executable, "-c", write, str(target)], capture_output=True, env=child_env(),
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536)))
    assert done.returncode == -signal.SIGXFSZ, done.stderr
    [left] = os.listdir(tmp_path)
    assert left.startswith(".take.wav.") and left.endswith(".partial")
    others = [".take.wav.1234567.partial", ".take.wav.partial", ".other.wav.123456.partial", "take.wav"]
    for name in others:
        (tmp_path / name).write_bytes(b"")
    assert sondrel._remove_partials(target) == 1
    assert sorted(os.listdir(tmp_path)) == sorted(others)
    assert sondrel._remove_partials(tmp_path / "missing" / "take.wav") == 0
