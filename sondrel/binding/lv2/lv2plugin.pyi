# Declarations of Lv2Plugin, an LV2 plug-in (lv2plugin.cpp): see cmake/declare.py.

class Lv2Plugin(Plugin):
    ("An LV2 plug-in, by its URI (found on LV2_PATH or in the usual LV2 folders) or\n"
     "from a bundle folder (NAME.lv2), whose plug-in of that uri it is (a bundle of\n"
     "one plug-in needs none). Raises PluginLoadError with the loader's reason when\n"
     "nothing could be loaded.")
    @parse("O", "O", "p", "O", "O")
    def __init__(
        self, uri_or_bundle: _Path, *, uri: str | None = None, isolated: bool = False,
        samplerate: SupportsFloat | None = None, block_size: SupportsIndex | None = None,
    ) -> None: ...
