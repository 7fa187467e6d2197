# Declarations of Vst3Plugin, a VST3 plug-in (vst3plugin.cpp): see cmake/declare.py.

class Vst3Plugin(Plugin):
    ("A VST3 plug-in, loaded from its bundle (a NAME.vst3 folder) or its library;\n"
     "a bundle of several audio effects takes the one of that name or class id.\n"
     "Raises PluginLoadError with the loader's reason when nothing could be loaded.")
    @parse("O", "O", "O", "p", "O", "O")
    def __init__(
        self, path: _Path, *, name: str | None = None, class_id: str | None = None, isolated: bool = False,
        samplerate: SupportsFloat | None = None, block_size: SupportsIndex | None = None,
    ) -> None: ...
