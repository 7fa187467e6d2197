# Declarations of Plugin, the type every plug-in format's class derives from
# (plugin.cpp and its plugin_*.cpp): see cmake/declare.py.

PARAM_ARG = "\nindex: the parameter's index, or its name (see set_param)."

class Plugin(_audiobase):
    ("A plug-in of any format, loaded: its counts, names, parameters, programs, MIDI,\n"
     "processing and state, and its place in the pull chain. Made by the class of its\n"
     "format (VstPlugin) or by load_plugin, never by itself.")
    def __init__(self) -> None: ...
    def name(self) -> _Path: ...
    def is_synth(self) -> int: ...
    @parse("i", "i", "l", "i")
    def send_midi(self, chan: SupportsIndex, pitch: SupportsIndex, dur: SupportsIndex, veloff: SupportsIndex) -> int: ...
    @parse("i")
    def set_program(self, value: SupportsIndex) -> int: ...
    @parse("O&")
    def set_enable(self, enable: SupportsInt) -> None: ...
    def get_enable(self) -> int: ...
    @parse("O&", "O", "p")
    def set_param(self, index: _Param, f: SupportsFloat, *, strict: bool = False) -> int:
        ("Sets a parameter to f, a value from 0 to 1, and returns 0. index: the parameter's\n"
         "index, or its name: param_name's text without its padding, in any case (KeyError,\n"
         "listing the close names, when no parameter or several have it). A finite f outside\n"
         "0..1 goes to the plug-in as it is, and most keep it within 0..1 themselves;\n"
         "strict=True refuses it with ValueError instead.")
    @parse("O&")
    def get_param(self, index: _Param) -> float:
        ("The parameter's value, 0 to 1." + PARAM_ARG)
    @parse("O&", "O&")
    def program_name(self, index: SupportsInt, category: SupportsInt) -> str: ...
    @parse("O&")
    def param_name(self, index: _Param) -> str:
        ("The parameter's name as the plug-in writes it." + PARAM_ARG)
    @parse("O&")
    def param_properties_isswitch(self, index: SupportsIndex | str) -> int:
        ("The maxInteger of the parameter's properties (1 for a switch); -1 when the\n"
         "plug-in gives none, -2 when it leaves it out." + PARAM_ARG)
    @parse("O&")
    def param_label(self, index: _Param) -> str:
        ("The unit of the parameter's display ('dB', 'Hz')." + PARAM_ARG)
    @parse("O&")
    def param_display(self, index: _Param) -> str:
        ("The parameter's value as the plug-in shows it." + PARAM_ARG)
    @parse("O&")
    def param_value(self, index: _Param) -> float:
        ("The parameter's value in its own units, from its minimum to its maximum:\n"
         "an LV2 port's value, a VST3 parameter's plain value; a VST 2 plug-in has\n"
         "only the value 0 to 1. param_label gives the unit." + PARAM_ARG)
    @parse("O&", "O")
    def set_param_value(self, index: _Param, value: SupportsFloat) -> None:
        ("Sets a parameter to value in its own units (see param_value), which the\n"
         "plug-in may round to its steps. A value outside the parameter's range raises\n"
         "ValueError; one not finite is refused as set_param refuses it." + PARAM_ARG)
    def params(self) -> list[_ParamInfo]:
        ("Every parameter in one call: a list of dicts with its 'index', 'name', 'label',\n"
         "'value' (0 to 1) and 'display', the texts without their padding.")
    @parse("O&", "U")
    def set_param_text(self, param: _Param, text: str) -> float:
        ("Sets a parameter to the value whose display shows text ('-24', '-24 dB', 'Sine')\n"
         "and returns that value, 0 to 1. param: the parameter's index, or its name (see\n"
         "set_param). Two ways are tried in turn: the plug-in's own conversion\n"
         "(effString2Parameter), taken when its display then shows the text; else a search\n"
         "of at most 64 of the plug-in's displays, taking the display to rise or fall with\n"
         "the value: a number by bisection, equal to within the display's precision (a unit\n"
         "after it aside), any other text ('on', 'Sine') the same, padding and case aside.\n"
         "Not found, the old value is restored and ValueError raised.")
    def num_programs(self) -> int: ...
    def num_params(self) -> int: ...
    def num_inputs(self) -> int: ...
    def num_outputs(self) -> int: ...
    def _grabdata(self, leng: SupportsIndex) -> _FloatArray:
        ("Collect and process the next 'leng' values from\n"
         "the input of this plugin.")
    def _process(self, inarr: _FloatArray, outarr: _FloatArray, outarr2: _FloatArray) -> None:
        "Call the VST plugin's process method to process data."
    @parse("O", "O", "O", "O", "p", "O", "O", "O", "O", "O", "p", "O", "O", "O", "O")
    def process(
        self, audio: _Audio | None = None, midi: _Midi | None = None,
        *, frames: SupportsIndex | None = None, seconds: SupportsFloat | None = None,
        compensate: bool = True, tail: SupportsFloat | Literal["auto"] = 0.0, tail_window: SupportsFloat = 2.0,
        automation: Mapping[SupportsIndex | str, _Curve] | None = None, automation_step: SupportsIndex = 32,
        progress: _Progress = False, midi_seconds: bool = False, tempo: _Tempo = 120.0,
        time_signature: _TimeSignature = (4, 4), start: SupportsIndex = 0,
        samplerate: SupportsFloat | None = None,
    ) -> numpy.typing.NDArray[numpy.float32]:
        ("Runs audio (channels, frames), or (frames,) for one channel, through the\n"
         "plug-in, with midi a sequence of (frame, bytes) short or SysEx messages, or of\n"
         "objects with .time (a frame) and .bytes(), as mido's messages, and returns a\n"
         "float32 array of shape (num_outputs(), frames + tail frames). Any real float\n"
         "or integer array is taken, of any layout (integers scaled from their full\n"
         "range); one channel feeds every input, more feed the first inputs and those\n"
         "past them get silence. frames or seconds in place of audio: that long with no\n"
         "input (an instrument's MIDI). The audio goes in pieces of the instance's block\n"
         "size, at most 8192 frames. compensate: the output is aligned with the input\n"
         "(latency() frames left out); tail: seconds of silence rendered after the\n"
         "input, or 'auto' until the output stays below -120 dBFS for tail_window\n"
         "seconds (or the tail the plug-in says it has, when longer; 60 s at most),\n"
         "returned up to its last sound; midi_seconds: MIDI times are in seconds,\n"
         "rounded to the nearest frame. The plug-in always runs: set_enable() is the\n"
         "pull chain's bypass.\n"
         "\n"
         "automation: {param: curve}, param an index or a name, a curve being one value\n"
         "a frame (frames of them, the last held after the input) or a list of (frame,\n"
         "value) breakpoints, frames not decreasing, linear between them, the first value\n"
         "held before them and the last after; values 0 to 1 (ValueError otherwise). The\n"
         "plug-in is given each value with setParameter before the piece that starts on\n"
         "its frame: every multiple of automation_step frames (1 to 8192) while values\n"
         "change, and every breakpoint's frame exactly. Frames are input frames: with\n"
         "compensate the plug-in gets the value of input frame n when it takes frame n in\n"
         "(its latency shifts the output, not the automation). Ctrl-C stops the call\n"
         "between pieces (KeyboardInterrupt), the plug-in left as the last whole piece\n"
         "left it. progress: True shows a tqdm bar (ImportError without tqdm); a callable\n"
         "is called with (done, total) frames through the plug-in, total growing while an\n"
         "'auto' tail lasts; it may not call this plug-in (RuntimeError).\n"
         "\n"
         "A plug-in asking the time is told, per piece, a playing transport from frame\n"
         "start on: tempo in beats a minute, or a list of (frame, bpm) from those frames\n"
         "of the transport on, and time_signature (numerator, denominator).\n"
         "\n"
         "samplerate: the audio's rate; an instance at another is first given it as\n"
         "set_samplerate(samplerate) does (switched off, told, switched on; its\n"
         "settings kept), and keeps it after the render.")
    def set_tempo(
        self, bpm: SupportsFloat, time_signature: _TimeSignature = (4, 4),
    ) -> None:
        ("Sets the tempo (beats a minute, 1 to 10000) and time signature (numerator 1\n"
         "to 256, denominator a power of two up to 64) that the plug-in is told in the\n"
         "pull chain and on a device, whose position the transport follows; 120 bpm,\n"
         "4/4 until set. process() plays a tempo of its own.")
    def latency(self) -> int:
        "The plug-in's latency in frames (its initialDelay), which process() takes out."
    def set_samplerate(self, rate: SupportsFloat) -> None:
        "Gives the instance a rate of its own (switched off, told, switched on)."
    def set_block_size(self, n: SupportsIndex) -> None:
        "Gives the instance a block size of its own, 1 to 8192 frames."
    def reset(self) -> Literal["restarted", "reloaded"]:
        ("Clears what the plug-in holds from earlier audio: switched off and on ('restarted'), or,\n"
         "if it still sounds, loaded again with its state ('reloaded'). Returns which.")
    def get_state(self) -> bytes:
        "The plug-in's state as bytes."
    @parse("y*")
    def set_state(self, data: bytes | bytearray | memoryview) -> None:
        "Restores a state from get_state()."
    parameters: Parameters
    def __call__(self, audio: _Audio | None = None, /, samplerate: SupportsFloat | None = None,
                 **kw: Any) -> numpy.typing.NDArray[numpy.float32]:
        ("plugin(audio, **kw) is plugin.process(audio, **kw); samplerate, when given,\n"
         "goes to process() with the rest.")
    def __repr__(self) -> str:
        "The plug-in's name, vendor, format and channels: <VstPlugin 'name' by 'vendor': VST2, 2 in, 2 out>."
    def info(self) -> _PluginInfo:
        ("What the plug-in tells of itself, as scan() reports it: a dict with its 'name',\n"
         "'vendor', 'version', 'unique_id' (and as its four characters, 'unique_id_text'),\n"
         "'category' (effGetPlugCategory's number) and 'category_name' ('effect',\n"
         "'synth' ...), the 'format' ('VST2') and the 'path' as name() gives it.")
    def program(self) -> int:
        "The current program's number (set_program selects one)."
    @parse("O&")
    def _param_index(self, key: _Param) -> int:
        ("The index of the parameter key names: an index, a name or name and label, as\n"
         "set_param takes them.")
    def __reduce__(self) -> tuple[Any, ...]:
        ("What rebuilds the plug-in where it is unpickled: its file, isolation and time\n"
         "limits, own samplerate and block size, program and state (get_state()).")

