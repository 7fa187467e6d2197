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
    def _audiodata(self) -> _audiodata: ...
    def duration(self) -> float:
        "Return the duration of the snippet in seconds."
    def _printme(self, pos: SupportsIndex = -1, len: SupportsIndex = -1) -> None: ...
    def stretch(self, factor: float) -> None:
        ("Simple example to test modifying of audio data.  This\n"
         "\t\tstretches the length of the audio by the specified factor.")
