# Declarations of AudioLoop (audioloop.cpp): see cmake/declare.py.

class AudioLoop(_audiobase):
    ("This class represents a looping snippet of audio.\n"
     "\n"
     "\tConstructor keyword parameters:\n"
     "\n"
     "\t    - audiosnippet (an AudioSnippet)\n"
     "\t    - offset (sample offset within snippet to start at)\n"
     "\t    - length (length of the snippet to use)\n"
     "\t    - loops (number of loops.  -1 means loop forever)\n"
     "\t")
    def __init__(
        self, audiosnippet: AudioSnippet | None = None, offset: SupportsIndex = 0, length: SupportsIndex = -1,
        loops: SupportsIndex = 0,
    ) -> None: ...
    def restart(self) -> None: ...
    def setlength(self, length: SupportsIndex) -> None: ...
    def setoffset(self, offset: SupportsIndex) -> None: ...
    @parse("n")
    def _grabdata(self, leng: SupportsIndex) -> _FloatArray: ...
