"""A typed script that uses every public name of sondrel: the type checkers read it
against the installed stubs (test_typing.py runs mypy --strict and pyright on it),
and the same test runs it on the test audio server, so what the stubs claim of
each result is checked against what the module returns.

    python tests/typed_tour.py path/to/Dravelin.so path/to/sound.wav [SECONDS]

SECONDS (10 unless given) is the isolated plug-in's and the scanner's time limit.
"""

import os
import sys

import numpy as np
import numpy.typing as npt

import sondrel


def expect(value: object, kind: type) -> None:
    """The stubs say `value` is a `kind`: the module must agree."""
    assert isinstance(value, kind), f"{value!r} is a {type(value).__name__}, not {kind.__name__}"


def tour(dll: str, wav: str, limit: float) -> None:
    info = sondrel.PaGetInfo(output=1)
    expect(info["name"], str)
    expect(info["samplerates"], list)

    device = sondrel.PaAudioDevice(samplerate=44100, channels=2, format="int16", nframes=4096)
    snippet = sondrel.AudioSnippet(filename=wav)
    expect(snippet.duration(), float)
    snippet.stretch(2)

    read: npt.NDArray[np.float32]
    read, rate = sondrel.read(wav, 48000, channels=2, start=0, frames=None, dtype="float32")
    expect(rate, int)
    expect(sondrel.resample(read, rate, 44100.0, quality="hq"), np.ndarray)
    copy = os.path.join(os.path.dirname(os.path.abspath(wav)), "tour.flac")
    expect(sondrel.write(copy, read, rate, subtype="PCM_24", format="FLAC"), int)
    from_array = sondrel.AudioSnippet.from_array(read, rate, mono=True)
    expect(from_array, sondrel.AudioSnippet)

    loop = sondrel.AudioLoop(audiosnippet=snippet, offset=0, length=-1, loops=1)
    loop.setoffset(0)
    loop.setlength(-1)
    loop.restart()

    plugin = sondrel.VstPlugin(dll=dll)
    plugin.setinput(loop)
    counts: list[int] = [plugin.num_programs(), plugin.num_params(), plugin.num_inputs(), plugin.num_outputs(),
                         plugin.num_categories(), plugin.is_vst2(), plugin.is_synth(), plugin.can_receive_midi(),
                         plugin.can_send_midi(), plugin.can_midi_program_names(), plugin.param_properties_isswitch(0)]
    texts: list[str] = [plugin.product_string(), plugin.program_name(0, -1), plugin.param_name(0),
                        plugin.param_label(0), plugin.param_display(0)]
    for n in counts:
        expect(n, int)
    for t in texts:
        expect(t, str)
    expect(plugin.set_program(0), int)
    expect(plugin.set_param(0, 0.25), int)
    expect(plugin.get_param(0), float)
    plugin.set_param_value(0, 0.25)
    expect(plugin.param_value(0), float)
    first = plugin.params()[0]
    expect(first["display"], str)
    expect(plugin.set_param(first["name"], 0.5, strict=True), int)
    expect(plugin.set_param_text(first["name"], first["display"]), float)
    expect(plugin.send_midi(1, 60, 100, 100), int)
    plugin.set_enable(1)
    expect(plugin.get_enable(), int)
    assert plugin.name() == dll
    about: dict[str, object] = dict(plugin.info())
    expect(about["unique_id_text"], str)
    expect(repr(plugin), str)
    expect(plugin.program(), int)
    knob: sondrel.Parameter = plugin.parameters[0]
    knob.value = 0.25
    expect(knob.value, float)
    expect(knob.display + knob.units + knob.name, str)
    knob.text = knob.text
    low, high = knob.range
    assert (low, high, knob.index) == (0.0, 1.0, 0)
    knobs: sondrel.Parameters = plugin.parameters
    for key, item in knobs.items():
        assert knobs[key].index == item.index and knobs[item.index].plugin is plugin

    stereo: npt.NDArray[np.float32] = np.zeros((2, 1024), dtype=np.float32)
    rendered: npt.NDArray[np.float32] = plugin.process(stereo, midi=[(0, b"\x90\x3c\x64"), (512, b"\x80\x3c\x00")],
                                                      samplerate=44100)
    expect(rendered, np.ndarray)
    tailed: npt.NDArray[np.float32] = plugin.process(stereo.T.astype(np.float64).T, compensate=False, tail="auto")
    expect(tailed, np.ndarray)
    timed = plugin.process(stereo, midi=[(0.0, b"\xf0\x7e\x7f\x09\x01\xf7"), (0.01, bytearray(b"\xf8"))],
                           midi_seconds=True)
    expect(timed, np.ndarray)
    tempoed: npt.NDArray[np.float32] = plugin.process(stereo, tempo=[(0, 120.0), (512, 90)], time_signature=(3, 4),
                                                    start=44100)
    expect(tempoed, np.ndarray)
    expect(plugin.process(stereo, tempo=96), np.ndarray)
    plugin.set_tempo(140.0, time_signature=(6, 8))
    frames_done: list[tuple[int, int]] = []
    moved = plugin.process(stereo, automation={0: [(0, 0.0), (512, 1.0)], 1: np.linspace(0.0, 1.0, 1024)},
                           automation_step=16, progress=lambda done, total: frames_done.append((done, total)))
    expect(moved, np.ndarray)
    expect(plugin.latency(), int)
    own = sondrel.VstPlugin(dll, samplerate=48000.0, block_size=256)
    own.set_samplerate(96000.0)
    own.set_block_size(1024)
    expect(own.reset(), str)
    state: bytes = plugin.get_state()
    expect(state, bytes)
    plugin.set_state(state)
    preset = os.path.join(os.path.dirname(os.path.abspath(wav)), "tour.fxp")
    plugin.save_preset(preset)
    plugin.load_preset(preset)

    isolated = sondrel.VstPlugin(dll, isolated=True, timeout=limit, process_timeout=limit / 2)
    expect(isolated.num_params(), int)
    chain = sondrel.Chain([plugin, isolated])
    chained: npt.NDArray[np.float32] = chain.process(stereo, midi=[(0.0, b"\x90\x3c\x64")], compensate=True, tail=0.1,
                                                     midi_seconds=True)
    expect(chained, np.ndarray)
    played = chain.process(stereo, automation={(0, 0): [(0, 0.2), (100, 0.8)], (1, 0): np.full(stereo.shape[1], 0.5)},
                           automation_step=16, progress=lambda done, total: None, tempo=[(0, 90.0)],
                           time_signature=(3, 4), start=44100)
    expect(played, np.ndarray)
    links: tuple[sondrel.Plugin, ...] = chain.links  # a chain holds plug-ins of any format
    head: sondrel.Plugin = chain[0]
    assert len(chain) == len(links) == 2 and head is plugin and chain[1:] == (isolated,)
    taken: sondrel.Plugin = chain.pop()
    chain.append(taken)
    chain.remove(plugin)
    chain.insert(0, plugin)
    chain[1] = isolated
    del chain[1]
    chain.append(isolated)
    called: npt.NDArray[np.float32] = chain(stereo, tail=0.0)
    expect(called, np.ndarray)
    expect(plugin(stereo, compensate=False), np.ndarray)
    loaded: sondrel.Plugin = sondrel.load_plugin(dll, isolated=False)
    expect(loaded, sondrel.VstPlugin)
    vst3: sondrel.Plugin = sondrel.Vst3Plugin("/usr/lib/vst3/ZamCompX2.vst3", name="ZamCompX2", samplerate=48000.0)
    expect(vst3, sondrel.Vst3Plugin)
    lv2: sondrel.Plugin = sondrel.Lv2Plugin("/usr/lib/lv2/ZamCompX2.lv2", uri="urn:zamaudio:ZamCompX2", block_size=256)
    expect(lv2, sondrel.Lv2Plugin)
    expect(loaded, sondrel.Plugin)
    try:
        sondrel.load_plugin(wav)
    except sondrel.PluginLoadError as refused:
        expect(str(refused), str)
        expect(refused.args, tuple)
        expect(refused.with_traceback(None), sondrel.PluginLoadError)
        expect(refused, sondrel.PluginError)  # as a crashed or a hung isolated plug-in's errors are
        assert issubclass(sondrel.PluginCrashedError, sondrel.PluginError)
        assert issubclass(sondrel.PluginTimeoutError, sondrel.PluginError)
        if sys.version_info >= (3, 11):
            refused.add_note("the tour gave it a sound file")
    else:
        raise AssertionError("a sound file loaded as a plug-in")
    found = sondrel.scan([dll], jobs=1, timeout=limit)
    expect(found[0]["verdict"], str)

    block: npt.NDArray[np.float32] = plugin._grabdata(512)
    expect(block, np.ndarray)

    device.attach(plugin)
    device.open()
    device.start()
    sondrel.millisleep(200)
    expect(device.is_active(), int)
    device.stop()
    device.reset_reduction()
    device.start()
    device.abort()
    device.close()
    expect(sondrel.millitimeout(), int)
    expect(sondrel.set_diagnostics(True), bool)
    print("toured", os.path.basename(dll))


if __name__ == "__main__":
    tour(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 10.0)
