"""Reading a file with mono=True: its channels averaged into one value a frame,
so that a file of any channel count plays at its pitch and length through the
one-value-a-time chain. Without it the frames stay interleaved, as always."""

import numpy as np
import pytest
import soundfile

import sondrel
from sound_files import encode, picked, resampled_length

TONE = 440.0  # in every channel, beside a tone of the channel's own
SECONDS = 1


def channel_tones(frames, rate, channels):
    """Each channel: TONE at its own level, and a quieter tone only it has."""
    t = np.arange(frames) / rate
    chans = [(0.6 - 0.05 * c) * np.sin(2 * np.pi * TONE * t) + 0.2 * np.sin(2 * np.pi * (1000 + 250 * c) * t)
             for c in range(channels)]
    return np.stack(chans, axis=1).astype("f")


def strongest_frequency(values, rate=44100):
    spectrum = np.abs(np.fft.rfft(values * np.hanning(len(values))))
    return np.fft.rfftfreq(len(values), 1 / rate)[np.argmax(spectrum)]


def read_snippet(path):
    return sondrel.AudioSnippet(filename=str(path), mono=True)._audiodata()


def read_readwav(path):
    d = sondrel._audiodata()
    assert d.readwav(str(path), mono=True) is d
    return d


CASES = [(channels, rate) for channels in (1, 2, 6) for rate in (44100, 48000)]


@pytest.mark.parametrize("read", [read_snippet, read_readwav], ids=["AudioSnippet", "readwav"])
@pytest.mark.parametrize("channels, rate", CASES, ids=[f"{c}ch-{r}" for c, r in CASES])
def test_mono_values_are_the_mean_of_the_channels_at_the_files_pitch_and_length(tmp_path, read, channels, rate):
    frames = SECONDS * rate
    source = channel_tones(frames, rate, channels)
    path = encode(source.reshape(-1), tmp_path / f"{channels}ch{rate}.wav", rate, channels)
    audio = read(path)

    # Length: one value per frame at 44100 Hz, so duration() is the file's playing time.
    length = resampled_length(frames, rate)
    assert audio.samples() == length
    assert audio.duration() == pytest.approx(SECONDS, abs=1 / 44100)

    # Values: the mean of each frame the file holds (in double, as the module's
    # one-channel resampling takes it), then picked to 44100 Hz by the module's rule.
    held, _ = soundfile.read(path, dtype="float32", always_2d=True)
    assert held.shape == (frames, channels)
    mean = (held.astype(np.float64).sum(axis=1) / channels).astype("f")
    np.testing.assert_array_equal(audio.getarray(), picked(mean, 1, 1, 44100 / rate, length))

    # Pitch: the chain plays the tone every channel shares at its own frequency.
    played = sondrel.AudioLoop(sondrel.AudioSnippet(data=audio))._grabdata(length)
    assert abs(strongest_frequency(played) - TONE) < 2


@pytest.mark.parametrize("channels", [2, 6])
def test_without_mono_the_frames_stay_interleaved(tmp_path, channels):
    source = channel_tones(44100, 44100, channels)
    path = encode(source.reshape(-1), tmp_path / f"{channels}ch.wav", 44100, channels)
    held, _ = soundfile.read(path, dtype="float32", always_2d=True)
    for audio in (sondrel.AudioSnippet(filename=str(path))._audiodata(),
                  sondrel.AudioSnippet(filename=str(path), mono=False)._audiodata()):
        np.testing.assert_array_equal(audio.getarray(), held.reshape(-1))
        assert audio.duration() == channels  # values counted, not frames
    # What the chain plays of them is the shared tone lowered by the channel count.
    played = sondrel.AudioLoop(sondrel.AudioSnippet(filename=str(path)))._grabdata(44100 * channels)
    assert abs(strongest_frequency(played) - TONE / channels) < 2


def test_mono_reads_only_a_file_data_is_shared_as_it_is(tmp_path):
    path = encode(channel_tones(100, 44100, 2).reshape(-1), tmp_path / "two.wav", 44100, 2)
    interleaved = sondrel._audiodata(filename=str(path))
    s = sondrel.AudioSnippet(data=interleaved, mono=True)
    assert s._audiodata() is interleaved and interleaved.samples() == 200
    assert sondrel.AudioSnippet(mono=True)._audiodata().getarray() is None
    # A file given beside data wins, and is averaged.
    assert sondrel.AudioSnippet(data=interleaved, filename=str(path), mono=True)._audiodata().samples() == 100


def test_a_readwav_that_predates_mono_is_still_called_without_it(tmp_path):
    path = encode(channel_tones(100, 44100, 2).reshape(-1), tmp_path / "two.wav", 44100, 2)
    calls = []

    class Older(sondrel._audiodata):
        def readwav(self, wavfile):
            calls.append(wavfile)
            return super().readwav(wavfile)

    assert Older(filename=str(path)).samples() == 200
    with pytest.raises(TypeError, match="mono"):
        Older(filename=str(path), mono=True)
    assert calls == [str(path)]
