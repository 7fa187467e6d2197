"""Every docstring the module's objects carry, byte for byte, and the objects
that carry none: one table, from the object's path to its docstring."""

import re
from functools import reduce

import pytest

import sondrel

# The module's first line names the sources it was built from; the rest is fixed.
MODULE_DOC = re.compile(r"[^\n]*\n" + re.escape(
    "Classes for VST sound noodling In Python.\n"
    "Editor windows (GUI interfaces) of VST plugins are not supported, but plugins\n"
    "can be instantiated, their parameters queried, chained together, sent audio\n"
    "and MIDI, and their parameter values adjusted.\n"))

# The close of the docstring of every method that takes a parameter.
PARAM_ARG = "\nindex: the parameter's index, or its name (see set_param)."

# path -> the docstring, None for none, or a pattern the whole docstring matches
DOCSTRINGS = {
    "sondrel": MODULE_DOC,
    "sondrel.PaGetInfo": "\n\tObtains info about the default audio device, returning it as a dict\n"
                         "\twith the keys 'version', 'name', 'maxInChannels', 'maxOutChannels',\n"
                         "\t'sampleRates' and 'formats'\n\t",
    "sondrel.load_plugin": "Loads the plug-in at path with the keywords of its format's class, and returns\n"
    "it: a .vst3 bundle as a Vst3Plugin, an LV2 URI or .lv2 bundle folder as an\n"
    "Lv2Plugin, any other file as a VstPlugin; raises PluginLoadError with the\n"
    "loader's reason when nothing could be loaded.",
    "sondrel.read_midi": "Reads the .mid file at path into a list of (frame, bytes) events for\n"
                         "VstPlugin.process(audio, midi=...), frames counted at samplerate from the\n"
                         "file's start. All tracks are merged in time order (equal times keep the\n"
                         "file's order); meta events are dropped, SysEx messages kept whole (F0..F7).\n"
                         "Ticks become time through the file's tempo map (its set_tempo events, 120 bpm\n"
                         "before the first); tempo, a bpm, replaces that map by one fixed tempo. Each\n"
                         "time is rounded to the nearest frame. Needs the mido package\n"
                         "(pip install sondrel[midi]).",
    "sondrel.set_diagnostics": (
        "Switches the module's diagnostic lines on or off: a plug-in's AUDIOMASTERCANDO\n"
        "queries, set_program's 'vst_set_program called ...' and 'PROGRAM NAME = ...', a\n"
        "failed load's 'After calling vst_plugin ...' and a device's MONITOR STOPPED. They\n"
        "are on unless SONDREL_DIAGNOSTICS=0 was in the environment at import. Sets that\n"
        "variable in os.environ to match, so processes started from then on (isolated\n"
        "plug-ins' host processes, render_batch's workers) follow. Returns the setting\n"
        "it replaced."),
    "sondrel.PluginError": "What a plug-in's failure raises beyond the module's own errors: it could not\n"
                           "be loaded (PluginLoadError), its host process crashed, exited or broke the\n"
                           "protocol (PluginCrashedError) or did not answer in time (PluginTimeoutError),\n"
                           "or the host program of isolated plug-ins is nowhere to be found.",
    "sondrel.PluginCrashedError": "Raised when an isolated plug-in's process ended (a signal, an exit) or broke\n"
                                  "the protocol during the call; the object has no plug-in from then on.",
    "sondrel.PluginTimeoutError": "Raised when an isolated plug-in's process did not answer within its time\n"
                                  "limit; the process is ended and the object has no plug-in from then on.",
    "sondrel.PluginLoadError": "Raised by load_plugin when the plug-in file could not be loaded; the\n"
                               "message names the file and the loader's reason.",
    "sondrel._rebuild_plugin": "Loads the plug-in file at path as a cls with the keywords of VstPlugin, then\n"
                               "selects program, restores state and sets the parameters to values (each may be\n"
                               "None); raises PluginLoadError naming the file and the loader's reason when\n"
                               "nothing could be loaded.",
    "sondrel._audiodata": None,
    "sondrel._audiodata.resample": "\n\t\tResamples data and returns a new array\n\t\t",
    "sondrel._audiodata._printme": None,
    "sondrel._audiodata.realprint": None,
    "sondrel._audiodata.stretch": None,
    "sondrel._audiodata.samples": None,
    "sondrel._audiodata.getarray": None,
    "sondrel._audiodata.duration": None,
    "sondrel._audiodata.readwav": None,
    "sondrel._audiodata.realresample": None,
    "sondrel.AudioSnippet": "\n\tThis class represents a single audio snippet.\n\tBasically an array of float32.\n\n"
                            "\tConstructor keyword parameters:\n\n\t    - filename (name of .wav file)\n"
                            "\t    - data (audio data)\n\t",
    "sondrel.AudioSnippet.duration": "Return the duration of the snippet in seconds.",
    "sondrel.AudioSnippet.stretch": "Simple example to test modifying of audio data.  This\n"
                                    "\t\tstretches the length of the audio by the specified factor.",
    "sondrel.AudioSnippet._audiodata": None,
    "sondrel.AudioSnippet._printme": None,
    "sondrel._audiobase": None,
    "sondrel.AudioLoop": "This class represents a looping snippet of audio.\n\n\tConstructor keyword parameters:\n\n"
                         "\t    - audiosnippet (an AudioSnippet)\n\t    - offset (sample offset within snippet to start at)\n"
                         "\t    - length (length of the snippet to use)\n"
                         "\t    - loops (number of loops.  -1 means loop forever)\n\t",
    "sondrel._audiolist": "\n\tClass for a _audiolist.\n\t",
    "sondrel.Plugin": "A plug-in of any format, loaded: its counts, names, parameters, programs, MIDI,\n"
                      "processing and state, and its place in the pull chain. Made by the class of its\n"
                      "format (VstPlugin) or by load_plugin, never by itself.",
    "sondrel.VstPlugin": "This class represents a VST plugin, and has methods for\n"
                         "most of the interfaces to a VST plugin.\n\n"
                         "- dll (filename of VST plugin DLL to load)\n",
    "sondrel.VstPlugin._grabdata": "Collect and process the next 'leng' values from\n"
                                   "the input of this plugin.",
    "sondrel.VstPlugin._process": "Call the VST plugin's process method to process data.",
    "sondrel.VstPlugin.process": "Runs audio (channels, frames), or (frames,) for one channel, through the\n"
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
                                 "settings kept), and keeps it after the render.",
    "sondrel.VstPlugin.set_tempo": "Sets the tempo (beats a minute, 1 to 10000) and time signature (numerator 1\n"
                                   "to 256, denominator a power of two up to 64) that the plug-in is told in the\n"
                                   "pull chain and on a device, whose position the transport follows; 120 bpm,\n"
                                   "4/4 until set. process() plays a tempo of its own.",
    "sondrel.VstPlugin.latency": "The plug-in's latency in frames (its initialDelay), which process() takes out.",
    "sondrel.VstPlugin.set_samplerate": "Gives the instance a rate of its own (switched off, told, switched on).",
    "sondrel.VstPlugin.set_block_size": "Gives the instance a block size of its own, 1 to 8192 frames.",
    "sondrel.VstPlugin.reset": "Clears what the plug-in holds from earlier audio: switched off and on "
                               "('restarted'), or,\nif it still sounds, loaded again with its state "
                               "('reloaded'). Returns which.",
    "sondrel.VstPlugin.set_param": "Sets a parameter to f, a value from 0 to 1, and returns 0. index: the parameter's\n"
                                   "index, or its name: param_name's text without its padding, in any case (KeyError,\n"
                                   "listing the close names, when no parameter or several have it). A finite f outside\n"
                                   "0..1 goes to the plug-in as it is, and most keep it within 0..1 themselves;\n"
                                   "strict=True refuses it with ValueError instead.",
    "sondrel.VstPlugin.get_param": "The parameter's value, 0 to 1." + PARAM_ARG,
    "sondrel.VstPlugin.param_name": "The parameter's name as the plug-in writes it." + PARAM_ARG,
    "sondrel.VstPlugin.param_label": "The unit of the parameter's display ('dB', 'Hz')." + PARAM_ARG,
    "sondrel.VstPlugin.param_display": "The parameter's value as the plug-in shows it." + PARAM_ARG,
    "sondrel.VstPlugin.param_properties_isswitch": "The maxInteger of the parameter's properties (1 for a switch); -1 "
                                                   "when the\nplug-in gives none, -2 when it leaves it out." + PARAM_ARG,
    "sondrel.VstPlugin.params": "Every parameter in one call: a list of dicts with its 'index', 'name', 'label',\n"
                                "'value' (0 to 1) and 'display', the texts without their padding.",
    "sondrel.VstPlugin.set_param_text": "Sets a parameter to the value whose display shows text ('-24', '-24 dB', "
                                        "'Sine')\nand returns that value, 0 to 1. param: the parameter's index, or its "
                                        "name (see\nset_param). Two ways are tried in turn: the plug-in's own "
                                        "conversion\n(effString2Parameter), taken when its display then shows the "
                                        "text; else a search\nof at most 64 of the plug-in's displays, taking the "
                                        "display to rise or fall with\nthe value: a number by bisection, equal to "
                                        "within the display's precision (a unit\nafter it aside), any other text "
                                        "('on', 'Sine') the same, padding and case aside.\nNot found, the old value "
                                        "is restored and ValueError raised.",
    "sondrel.Chain": "Plug-ins (VstPlugin) that process() runs one after the other, all of them\n"
                     "natively, piece by piece. links[k]'s outputs feed links[k+1]'s inputs one to\n"
                     "one; a single output feeds every input; outputs past the inputs are dropped\n"
                     "and inputs past the outputs get silence. A plug-in can be one link only.\n"
                     "A mutable sequence of its links (append, insert, pop, remove, chain[i] = p,\n"
                     "del chain[i]), and callable as process() is.",
    "sondrel.Chain.process": "Runs audio (channels, frames), or (frames,) for one channel, through every\n"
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
                             "at another is first given it, as VstPlugin.process does.",
    "sondrel.Chain.links": "The plug-ins, in order (a tuple).",
    "sondrel.VstPlugin.__reduce__": "What rebuilds the plug-in where it is unpickled: its file, isolation and time\n"
                                    "limits, own samplerate and block size, program and state (get_state()).",
    "sondrel.PaAudioDevice": "\n\tClass for audio device operations, as well as\n"
                             "\tutilities for reading/converting WAV files.\n\t\n"
                             "\tConstructor keyword parameters:\n\t\n"
                             "\t    - samplerate (default 44100)\n"
                             "\t    - channels   (default 2)\n"
                             "\t    - format     ('int8', 'int16', 'int32', default 'int16')\n"
                             "\t    - nframes    (frames per buffer, default 4096)\n"
                             "\t    - inbufs     (max number of input buffers, default 16)\n\t\n"
                             "\tRaises an exception if PaAudioDevice initialization failed.\n\t",
    "sondrel.PaAudioDevice.reset_reduction": (
        "Sets the playback gain back to 1. A buffer is played at the present gain,\n"
        "at its own level while that is 1; one whose peak times 1.1 would pass full\n"
        "scale lowers the gain to bring that peak to 1/1.1 of full scale, and what\n"
        "follows plays at the lowered gain until start() or this call."),
}


@pytest.mark.parametrize("path, expected", DOCSTRINGS.items(), ids=list(DOCSTRINGS))
def test_docstring(path, expected):
    doc = reduce(getattr, path.split(".")[1:], sondrel).__doc__
    if isinstance(expected, re.Pattern):
        assert doc is not None and expected.fullmatch(doc), doc
    else:
        assert doc == expected
