# Declarations of AudioSnippet (audiosnippet.cpp): see cmake/declare.py.

class AudioSnippet:
    ("\n"
     "\tThis class represents a single audio snippet.\n"
     "\tBasically an array of float32.\n"
     "\n"
     "\tConstructor keyword parameters:\n"
     "\n"
     "\t    - filename (name of .wav file)\n"
     "\t    - data (audio data)\n"
     "\t")
    @parse("O", "O", "p")
    def __init__(
        self, data: _audiodata | None = None, filename: _Path | None = None, mono: bool = False
    ) -> None: ...
    @classmethod
    @parse("O", "O", "p")
    def from_array(cls, audio: numpy.typing.NDArray[Any], samplerate: SupportsFloat, mono: bool = False) -> Self:
        ("A snippet of audio (channels, frames), or (frames,) for one channel, at\n"
         "samplerate: converted to 44100 Hz with libsoxr (as sondrel.resample does) and\n"
         "kept as the pull chain carries it, each frame's channels one after another;\n"
         "mono=True averages them into one first.")
    def _audiodata(self) -> _audiodata: ...
    def duration(self) -> float:
        "Return the duration of the snippet in seconds."
    def _printme(self, pos: SupportsIndex = -1, len: SupportsIndex = -1) -> None: ...
    def stretch(self, factor: float) -> None:
        ("Simple example to test modifying of audio data.  This\n"
         "\t\tstretches the length of the audio by the specified factor.")
