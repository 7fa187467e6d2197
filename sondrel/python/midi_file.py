"""Standard MIDI files read into the (frame, bytes) events of VstPlugin.process."""

import inspect
import math
import os
from fractions import Fraction

__all__ = ["read_midi"]

_DEFAULT_TEMPO = 500000  # microseconds a beat: 120 bpm until the file says otherwise


def read_midi(path, samplerate, tempo=None):
    """Reads the .mid file at path into a list of (frame, bytes) events for
    VstPlugin.process(audio, midi=...), frames counted at samplerate from the
    file's start. All tracks are merged in time order (equal times keep the
    file's order); meta events are dropped, SysEx messages kept whole (F0..F7).
    Ticks become time through the file's tempo map (its set_tempo events, 120 bpm
    before the first); tempo, a bpm, replaces that map by one fixed tempo. Each
    time is rounded to the nearest frame. Needs the mido package
    (pip install sondrel[midi])."""
    try:
        import mido
    except ImportError as e:
        raise ImportError("read_midi needs the mido package: pip install sondrel[midi]") from e
    rate = float(samplerate)
    if not (math.isfinite(rate) and rate > 0):
        raise ValueError(f"read_midi: samplerate must be a positive number of frames a second (got {samplerate!r})")
    if tempo is not None:
        bpm = float(tempo)
        if not (math.isfinite(bpm) and bpm > 0):
            raise ValueError(f"read_midi: tempo must be a positive number of beats a minute (got {tempo!r})")
        fixed = Fraction(60_000_000) / Fraction(bpm)
    song = mido.MidiFile(os.fspath(path))
    if song.type == 2:
        raise ValueError("read_midi: a type 2 file holds separate patterns, not one piece to play")
    # Exact arithmetic: the frame of an event late in a long file is not off by rounding.
    per_tick = Fraction(rate) / (Fraction(1_000_000) * song.ticks_per_beat)
    beat = fixed if tempo is not None else Fraction(_DEFAULT_TEMPO)
    elapsed = Fraction(0)  # beat-microseconds times ticks, so far
    events = []
    for message in mido.merge_tracks(song.tracks):
        elapsed += message.time * beat
        if message.is_meta:
            if message.type == "set_tempo" and tempo is None:
                beat = Fraction(message.tempo)
            continue
        frame = math.floor(elapsed * per_tick + Fraction(1, 2))
        events.append((frame, bytes(message.bytes())))
    return events


# The same text on every Python: 3.13 strips a docstring's indentation itself.
read_midi.__doc__ = inspect.cleandoc(read_midi.__doc__)
