"""Standard MIDI files read into the (frame, bytes) events of VstPlugin.process."""

import inspect
import io
import math
import os
from fractions import Fraction

__all__ = ["read_midi"]

_DEFAULT_TEMPO = 500000  # microseconds a beat: 120 bpm until the file says otherwise

# SMPTE time division: frames a second as the header's negative high byte
# gives them (29 is 30 drop-frame, 29.97 on average).
_SMPTE_RATES = {24: Fraction(24), 25: Fraction(25), 29: Fraction(30000, 1001), 30: Fraction(30)}

def _malformed(path, what):
    return ValueError(f"read_midi: {os.fsdecode(path)!r} {what}")


def _parsed(mido, path):
    """The file as mido reads it; ValueError naming the file for one it cannot read."""
    with open(path, "rb") as f:  # the file's own errors (missing, unreadable) pass as they are
        data = f.read()
    try:
        return mido.MidiFile(file=io.BytesIO(data))
    except MemoryError:
        raise
    except Exception as e:  # mido's own classes (OSError, EOFError, IndexError, KeySignatureError...) are no contract
        if isinstance(e, EOFError):
            what = "ends early"
        elif isinstance(e, LookupError):
            what = "a message holds fewer bytes than its kind needs"
        else:
            what = str(e) or type(e).__name__
        raise _malformed(path, f"is not a readable MIDI file: {what}") from e


def _seconds_a_tick(path, division):
    """Seconds one tick lasts in a file timed in SMPTE frames (a negative division),
    or None for one timed in beats; ValueError for a division that times nothing."""
    if division == 0:
        raise _malformed(path, "has a time division of 0 ticks a beat")
    if division > 0:
        return None
    fps, per_frame = -(division >> 8), division & 0xFF
    if fps not in _SMPTE_RATES:
        raise _malformed(path, f"has an SMPTE time division of {fps} frames a second (24, 25, 29 or 30)")
    if per_frame == 0:
        raise _malformed(path, "has an SMPTE time division of 0 ticks a frame")
    return 1 / (_SMPTE_RATES[fps] * per_frame)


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
    path = os.fspath(path)
    song = _parsed(mido, path)
    if song.type == 2:
        raise ValueError("read_midi: a type 2 file holds separate patterns, not one piece to play")
    smpte = _seconds_a_tick(path, song.ticks_per_beat)
    if smpte is not None and tempo is not None:
        raise _malformed(path, "is timed in SMPTE frames, not beats: a tempo does not apply to it")
    # Exact arithmetic: the frame of an event late in a long file is not off by rounding.
    if smpte is None:
        per_tick = Fraction(rate) / (Fraction(1_000_000) * song.ticks_per_beat)
        beat = fixed if tempo is not None else Fraction(_DEFAULT_TEMPO)
    else:
        per_tick, beat = Fraction(rate) * smpte, Fraction(1)
    # In SMPTE frames ticks are time itself: the file's set_tempo events change nothing.
    follows_map = tempo is None and smpte is None
    elapsed = Fraction(0)  # ticks times their length in the units per_tick turns into frames, so far
    events = []
    for message in mido.merge_tracks(song.tracks):
        elapsed += message.time * beat
        if message.is_meta:
            if message.type == "set_tempo" and follows_map:
                beat = Fraction(message.tempo)
            continue
        frame = math.floor(elapsed * per_tick + Fraction(1, 2))
        events.append((frame, bytes(message.bytes())))
    return events


# The same text on every Python: 3.13 strips a docstring's indentation itself.
read_midi.__doc__ = inspect.cleandoc(read_midi.__doc__)
