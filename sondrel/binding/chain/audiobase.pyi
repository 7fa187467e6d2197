# Declarations of _audiobase (audiobase.cpp): see cmake/declare.py.

class _audiobase:
    def __init__(
        self, audiosnippet: object = None, offset: object = None, length: object = None, loops: object = None,
        dll: object = None,
    ) -> None: ...
    def setinput(self, link: _Source | None) -> None: ...
    @parse("n")
    def _collectdata(self, leng: SupportsIndex) -> _FloatArray: ...
