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

# path -> the docstring, None for none, or a pattern the whole docstring matches
DOCSTRINGS = {
    "sondrel": MODULE_DOC,
    "sondrel.PaGetInfo": "\n\tObtains info about the default audio device, returning it as a dict\n"
                         "\twith the keys 'version', 'name', 'maxInChannels', 'maxOutChannels',\n"
                         "\t'sampleRates' and 'formats'\n\t",
    "sondrel.load_plugin": "Loads the plug-in file at path, with the keywords of VstPlugin, and returns\n"
                           "the VstPlugin; raises PluginLoadError with the loader's reason when nothing\n"
                           "could be loaded.",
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
    "sondrel.VstPlugin": "This class represents a VST plugin, and has methods for\n"
                         "most of the interfaces to a VST plugin.\n\n"
                         "- dll (filename of VST plugin DLL to load)\n",
    "sondrel.VstPlugin._grabdata": "Collect and process the next 'leng' values from\n"
                                   "the input of this plugin.",
    "sondrel.VstPlugin._process": "Call the VST plugin's process method to process data.",
    "sondrel.VstPlugin.process": "Runs audio (channels, frames), or (frames,) for one channel, through the\n"
                                 "plug-in, with midi a sequence of (frame, bytes) short messages, and returns a\n"
                                 "float32 array of shape (num_outputs(), frames + tail frames). Any real float\n"
                                 "or integer array is taken (integers scaled from their full range). The audio\n"
                                 "goes in pieces of the instance's block size, at most 8192 frames. compensate:\n"
                                 "the output is aligned with the input (latency() frames left out); tail:\n"
                                 "seconds of silence rendered after the input, or 'auto' until the output stays\n"
                                 "below -120 dBFS for 100 ms (60 s at most). The plug-in always runs:\n"
                                 "set_enable() is the pull chain's bypass.",
    "sondrel.VstPlugin.latency": "The plug-in's latency in frames (its initialDelay), which process() takes out.",
    "sondrel.VstPlugin.set_samplerate": "Gives the instance a rate of its own (switched off, told, switched on).",
    "sondrel.VstPlugin.set_block_size": "Gives the instance a block size of its own, 1 to 8192 frames.",
    "sondrel.VstPlugin.reset": "Clears what the plug-in holds from earlier audio: switched off and on "
                               "('restarted'), or,\nif it still sounds, loaded again with its state "
                               "('reloaded'). Returns which.",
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
}


@pytest.mark.parametrize("path, expected", DOCSTRINGS.items(), ids=list(DOCSTRINGS))
def test_docstring(path, expected):
    doc = reduce(getattr, path.split(".")[1:], sondrel).__doc__
    if isinstance(expected, re.Pattern):
        assert doc is not None and expected.fullmatch(doc), doc
    else:
        assert doc == expected
