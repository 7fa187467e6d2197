# Declarations of Chain (vstchain.cpp): see cmake/declare.py.

class Chain:
    ("Plug-ins (VstPlugin) that process() runs one after the other, all of them\n"
     "natively, piece by piece. links[k]'s outputs feed links[k+1]'s inputs one to\n"
     "one; a single output feeds every input; outputs past the inputs are dropped\n"
     "and inputs past the outputs get silence. A plug-in can be one link only.\n"
     "A mutable sequence of its links (append, insert, pop, remove, chain[i] = p,\n"
     "del chain[i]), and callable as process() is.")
    links: tuple[Plugin, ...]
    def __init__(self, links: Iterable[Plugin]) -> None: ...
    @parse("O", "O", "O", "O", "p", "O", "O", "O", "O", "O", "p", "O", "O", "O", "O")
    def process(
        self, audio: _Audio | None = None, midi: _Midi | None = None,
        *, frames: SupportsIndex | None = None, seconds: SupportsFloat | None = None,
        compensate: bool = True, tail: SupportsFloat | Literal["auto"] = 0.0, tail_window: SupportsFloat = 2.0,
        automation: Mapping[tuple[SupportsIndex, SupportsIndex | str], _Curve] | None = None,
        automation_step: SupportsIndex = 32, progress: _Progress = False, midi_seconds: bool = False,
        tempo: _Tempo = 120.0, time_signature: _TimeSignature = (4, 4), start: SupportsIndex = 0,
        samplerate: SupportsFloat | None = None,
    ) -> numpy.typing.NDArray[numpy.float32]:
        ("Runs audio (channels, frames), or (frames,) for one channel, through every\n"
         "link in turn and returns the last link's output, a float32 array of shape\n"
         "(outputs, frames + tail frames): what each link's process() gives when run\n"
         "one after the other. The audio (or frames or seconds) and midi go to the\n"
         "first link as VstPlugin.process takes them; every link runs in pieces of its\n"
         "own block size, and all at the same rate. compensate: each link's latency is\n"
         "left out, so the output is aligned with the input; tail: seconds of silence\n"
         "after the input, carried through the chain, or 'auto': each link renders its\n"
         "tail as its process(tail='auto', tail_window=...) does and hands it on up to\n"
         "its last sound; midi_seconds: MIDI times are in seconds.\n"
         "\n"
         "automation: {(link, param): curve}, link an index into the chain, param an\n"
         "index or a name of its plug-in, curves as VstPlugin.process takes them; each\n"
         "link gets its values as its own process() would. Frames count in the frames a\n"
         "link takes in: with compensate they are the input's frames whatever the\n"
         "latency of the links before (a value lands on the audio it was meant for);\n"
         "without, every link counts on one clock. tempo, time_signature, start: every\n"
         "link plays the same transport, each at the frame of the piece it is given.\n"
         "Ctrl-C stops the call between rounds of pieces (KeyboardInterrupt), each\n"
         "plug-in left as its last whole piece left it; progress: as VstPlugin.process,\n"
         "told frames of the chain's output. samplerate: the audio's rate; each link\n"
         "at another is first given it, as VstPlugin.process does.")
    def __reduce__(self) -> tuple[type[Chain], tuple[list[Plugin]]]:
        "Pickled as its plug-ins: (Chain, (links,))."
    def __len__(self) -> int:
        "The number of links."
    @overload
    def __getitem__(self, index: SupportsIndex, /) -> Plugin:
        "links[index]."
    @overload
    def __getitem__(self, index: slice, /) -> tuple[Plugin, ...]: ...
    def __call__(self, audio: _Audio | None = None, /, samplerate: SupportsFloat | None = None,
                 **kw: Any) -> numpy.typing.NDArray[numpy.float32]:
        ("chain(audio, **kw) is chain.process(audio, **kw); samplerate, when given,\n"
         "goes to process() with the rest.")
    @overload
    def __setitem__(self, index: SupportsIndex, plugin: Plugin, /) -> None:
        "links[index] = plugin; a slice takes an iterable of plug-ins."
    @overload
    def __setitem__(self, index: slice, plugin: Iterable[Plugin], /) -> None: ...
    def __delitem__(self, index: SupportsIndex | slice, /) -> None:
        "del links[index]: a chain keeps at least one link."
    def append(self, plugin: Plugin) -> None:
        "Adds plugin as the last link."
    @parse("n", "O")
    def insert(self, index: SupportsIndex, plugin: Plugin) -> None:
        "Adds plugin before links[index], as list.insert does."
    @parse("n")
    def pop(self, index: SupportsIndex = -1) -> Plugin:
        "Takes links[index] (the last by default) out of the chain and returns it."
    def remove(self, plugin: Plugin) -> None:
        "Takes plugin out of the chain (ValueError when it is no link)."
