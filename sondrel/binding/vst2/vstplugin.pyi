# Declarations of VstPlugin, a VST 2 plug-in (vstplugin.cpp and its vstplugin_*.cpp):
# see cmake/declare.py.

class VstPlugin(Plugin):
    ("This class represents a VST plugin, and has methods for\n"
     "most of the interfaces to a VST plugin.\n"
     "\n"
     "- dll (filename of VST plugin DLL to load)\n")
    @parse("|O", "p", "O", "O", "O", "O", "O")
    def __init__(
        self, dll: _Path, *, isolated: bool = False, timeout: SupportsFloat | None = None,
        process_timeout: SupportsFloat | None = None, samplerate: SupportsFloat | None = None,
        block_size: SupportsIndex | None = None, memory_limit: SupportsIndex | None = None,
    ) -> None: ...
    def is_vst2(self) -> int: ...
    def can_receive_midi(self) -> int: ...
    def can_send_midi(self) -> int: ...
    def num_categories(self) -> int: ...
    def can_midi_program_names(self) -> int: ...
    def product_string(self) -> str: ...
    def save_preset(self, path: _Path) -> None:
        "Writes the current program (.fxp) or the bank (.fxb)."
    def load_preset(self, path: _Path) -> None:
        "Reads a .fxp or .fxb file."
