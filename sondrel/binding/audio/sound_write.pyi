# Declarations of sondrel.write and sondrel._remove_partials (sound_write.cpp): see cmake/declare.py.

@parse("O", "O", "O", "O", "O")
def write(
    path: _Path, audio: numpy.typing.NDArray[Any], samplerate: SupportsFloat,
    *, subtype: str | None = None, format: str | None = None,
) -> int:
    ("Writes audio (channels, frames), or (frames,) for one channel, of float32,\n"
     "float64, int16 or int32 values to a sound file at samplerate. format: the\n"
     "extension's unless named ('WAV', 'FLAC', 'AIFF', 'OGG', 'CAF', 'W64', 'RF64',\n"
     "'AU', 'MP3'); subtype: the encoding ('PCM_16', 'PCM_24', 'PCM_32', 'FLOAT',\n"
     "'DOUBLE', 'VORBIS', 'OPUS', ...), by default the one that keeps the data:\n"
     "floats as floats, FLAC 24-bit, Ogg Vorbis (Opus for .opus). The file is\n"
     "written under a temporary name in its folder and renamed when complete, so a\n"
     "file at path is always whole. Returns how many values were clipped: those\n"
     "outside -1..1 written to an encoding of whole numbers (0 for float ones).")


@parse("O")
def _remove_partials(path: _Path) -> int:
    ("Removes the temporary files that writes of path left when their process was\n"
     "ended mid-write; returns how many.")
