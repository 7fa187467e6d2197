# Declaration of sondrel.read (sound_read.cpp): see cmake/declare.py.

@parse("O", "O", "O", "n", "O", "O")
def read(
    path: _Path, samplerate: SupportsFloat | None = None, *, channels: SupportsIndex | None = None,
    start: SupportsIndex = 0, frames: SupportsIndex | None = None, dtype: str = "float32",
) -> tuple[numpy.typing.NDArray[Any], int]:
    ("Reads a sound file (any format libsndfile reads: WAV, RF64, W64, AIFF, FLAC,\n"
     "Ogg Vorbis and Opus, MP3, CAF, ...) and returns (audio, rate): audio of shape\n"
     "(channels, frames) and the rate it is at. samplerate: converted to that rate\n"
     "with libsoxr's high-quality recipe ('hq'), float dtypes only. channels: the\n"
     "file's channels mixed into one (their mean) for 1, or each channel c taking\n"
     "the file's channel c modulo its count. start: frames skipped; frames: at most\n"
     "that many read (None: to the end). dtype: 'float32', 'float64', 'int16' or\n"
     "'int32' (integers at their full range). '~' in path is expanded. A file larger\n"
     "than the machine's memory is refused (MemoryError) before anything is\n"
     "allocated; a file that cannot be read raises OSError naming it and the reason.")
