"""Loading plug-in files, the load sequence, the host callback's answers,
programs, and the block size that MIDI events are placed by."""

import os
import textwrap
from pathlib import Path

import numpy as np
import pytest

import sondrel
from conftest import child_result, run_python, scaled
from host_recording import Recording

# The load sequence with the host's settings at rate and block size.
def load_sequence(rate, blocksize, pins=()):
    return ([(0, 0, 0, 0), (10, 0, 0, rate), (11, 0, blocksize, 0), (58, 0, 0, 0)]
            + list(pins) + [(12, 0, 1, 0), (2, 0, 0, 0), (5, 0, 0, 0)])


def mapped(path):
    with open("/proc/self/maps") as maps:
        return str(path) in maps.read()


def run_recorded(code, log_path):
    """Runs code in a fresh interpreter (host settings at their start values)
    with recorder plug-ins writing to log_path."""
    result = run_python(textwrap.dedent(code), env={"SONDREL_RECORDER_LOG": str(log_path)})
    assert result.returncode == 0, result.stdout + result.stderr
    return result


@pytest.mark.parametrize("name, message", [
    ("missing", "Plugin DLL could not be loaded"),
    ("noentry", "Plugin main function could not be located"),
    ("nullentry", "Plugin could not be instantiated"),
    ("badmagic", "Not a VST plugin"),
])
def test_failed_load_prints_the_message_and_keeps_the_path(fixtures_dir, capfd, name, message):
    path = str(fixtures_dir / f"{name}.so")
    capfd.readouterr()
    plugin = sondrel.VstPlugin(dll=path)
    assert capfd.readouterr().out == f"After calling vst_plugin dll={path} err={message}\n"
    assert plugin.name() == path
    assert plugin.get_enable() == 1
    # A refused library is unloaded again.
    assert not mapped(path)


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
@pytest.mark.parametrize("name, reason", [
    ("missing", r"Plugin DLL could not be loaded: .*missing\.so: cannot open shared object file"),
    ("text", r"Plugin DLL could not be loaded: .*text\.so: invalid ELF header"),  # not a library at all
    ("noentry", "Plugin main function could not be located"),
    ("nullentry", "Plugin could not be instantiated"),
    ("badmagic", "Not a VST plugin"),
], ids=["missing", "text", "noentry", "nullentry", "badmagic"])
def test_load_plugin_raises_the_loaders_reason_and_prints_nothing(fixtures_dir, tmp_path, capfd, isolated, name,
                                                                  reason):
    path = fixtures_dir / f"{name}.so"
    if name == "text":
        path = tmp_path / "text.so"
        path.write_text("not a plug-in\n" * 20)  # longer than a library's header
    capfd.readouterr()
    with pytest.raises(sondrel.PluginLoadError, match=f"^load_plugin: {path}: {reason}") as raised:
        sondrel.load_plugin(path, isolated=isolated)
    assert isinstance(raised.value, Exception)
    assert "After calling vst_plugin" not in capfd.readouterr().out


def test_load_plugin_raises_when_an_isolated_plugin_crashes_at_load(fixtures_dir):
    path = fixtures_dir / "faulty_entry_segv.so"
    with pytest.raises(sondrel.PluginLoadError, match=f"^load_plugin: {path}: .*signal 11"):
        sondrel.load_plugin(str(path), isolated=True, timeout=30.0)


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
def test_load_plugin_returns_the_loaded_plugin(fixtures_dir, recording, isolated):
    path = str(fixtures_dir / "recorder.so")
    plugin = sondrel.load_plugin(path=path, isolated=isolated)
    assert type(plugin) is sondrel.VstPlugin and plugin.name() == path
    plugin.set_param(2, 0.375)
    assert plugin.get_param(2) == 0.375
    assert plugin.process(np.ones((2, 64), "f"))[1].tolist() == [0.25] * 64  # through the plug-in


@pytest.mark.parametrize("call, message", [
    (lambda path: sondrel.load_plugin(), r"load_plugin\(\) takes one path \(0 given\)"),
    (lambda path: sondrel.load_plugin(path, path=path), r"load_plugin\(\) takes one path \(2 given\)"),
    (lambda path: sondrel.load_plugin(path, dll=path), "given by name .*'dll'.* and position"),
    (lambda path: sondrel.load_plugin(path, loud=True), "'loud' is an invalid keyword argument"),
])
def test_load_plugin_refuses_wrong_arguments_as_python_does(fixtures_dir, call, message):
    with pytest.raises(TypeError, match=message):
        call(str(fixtures_dir / "recorder.so"))


@pytest.mark.parametrize("name", ["recorder", "synth20", "entry_both"])
def test_entry_point_is_found_under_either_name(fixtures_dir, capfd, name):
    # recorder exports VSTPluginMain only, synth20 main only; entry_both exports
    # both with main answering null, so only VSTPluginMain may be used.
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / f"{name}.so"))
    assert "After calling vst_plugin" not in capfd.readouterr().out
    assert plugin.num_params() == 4


@pytest.mark.parametrize("name, pins", [
    ("recorder", []),                                   # not a synth
    ("synth24", []),                                    # a synth answering 2400
    ("synth20", [(33, 0, 0, 0), (34, 0, 0, 0), (34, 1, 0, 0)]),  # a VST 2.0 synth: its pins are asked
])
def test_load_sequence_with_start_settings(fixtures_dir, tmp_path, name, pins):
    log = tmp_path / "log"
    run_recorded(f"""
        import sondrel
        sondrel.VstPlugin(dll={str(fixtures_dir / (name + '.so'))!r})
    """, log)
    # Not kept: switched off and closed as soon as it is made.
    assert Recording(log).dispatches() == load_sequence(44100.0, 512, pins) + [(12, 0, 0, 0), (1, 0, 0, 0)]


def test_host_callback_answers_every_request(fixtures_dir, recording, capfd):
    # The recorder asks every opcode from its entry point, unknown ones included,
    # each with a marked buffer that must come back untouched.
    capfd.readouterr()
    sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    answers = {c["op"]: (c["answer"], c["untouched"]) for c in recording.entries("callback") if "untouched" in c}
    # 7: the time, a record of the host's (logged as 1), the buffer passed left alone.
    expected_nonzero = {1: 2, 7: 1, 38: 1}
    assert answers, recording.lines()
    for op in [-1, *range(0, 37), *range(38, 45), 99, 1000]:
        assert answers[op] == (expected_nonzero.get(op, 0), 1), op


def test_rate_and_block_size_requests_are_answered_by_telling_the_plugin(fixtures_dir, recording):
    sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    lines = recording.lines()
    told = dict((d["op"], d) for d in recording.entries("dispatch") if d["op"] in (10, 11))
    rate, blocksize = told[10]["opt"], told[11]["value"]
    i16 = lines.index("callback op=16 answer=0 untouched=1")
    i17 = lines.index("callback op=17 answer=0 untouched=1")
    assert lines[i16 - 1] == f"nested op=10 index=0 value=0 opt={rate:g}"
    assert lines[i17 - 1] == f"nested op=11 index=0 value={blocksize} opt=0"


def test_can_do_answers_and_prints(fixtures_dir, recording, capfd):
    capfd.readouterr()
    sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    out = capfd.readouterr().out
    answers = {c["text"]: c["answer"] for c in recording.entries("candoanswer")}
    assert answers == {"sendVstEvents": 1, "sendVstMidiEvent": 1, "supplyIdle": 1, "receiveVstMidiEvent": 0,
                       "SendVstEvents": 0, "sizeWindow": 0, "": 0, "(null)": 0}
    # One line for each text, none for the null pointer.
    assert out.splitlines() == [f"AUDIOMASTERCANDO  ptr={t}" for t in
                                ["sendVstEvents", "sendVstMidiEvent", "supplyIdle", "receiveVstMidiEvent",
                                 "SendVstEvents", "sizeWindow", ""]]


def test_callback_from_the_plugins_own_thread_and_inside_a_dispatcher_call(fixtures_dir, recording):
    # The plug-in's thread runs the callback while the loading thread holds the
    # interpreter lock: the callback must neither need it nor touch Python.
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "threaded.so"))
    assert plugin.num_params() == 4
    passes = recording.entries("thread")
    assert [(p["pass"], p["version"], p["rate"], p["block"], p["language"]) for p in passes] == [
        (0, 2, 0, 0, 1), (49, 2, 0, 0, 1)]
    assert recording.entries("inside") == [{"answer": 0}]
    nested = recording.entries("nested")
    assert sum(1 for n in nested if n["op"] == 10) == 51  # 50 from the thread, 1 from inside effMainsChanged
    assert sum(1 for n in nested if n["op"] == 11) == 50


@pytest.mark.parametrize("name, program, text", [
    ("recorder", 2, "program2"),
    ("longtext", 1, "".join(chr(97 + i % 26) for i in range(300))),
])
def test_set_program_prints_its_two_lines(fixtures_dir, recording, capfd, name, program, text):
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / f"{name}.so"))
    recording.skip_past()
    capfd.readouterr()
    assert plugin.set_program(program) == 0
    assert capfd.readouterr().out == (f"vst_set_program called, setting to program {program}\n"
                                      f"PROGRAM NAME = {text}\n")
    assert recording.dispatches() == [(2, 0, program, 0), (5, 0, program, 0)]


@pytest.mark.parametrize("nframes, delta", [(None, 511), (4000, 3999), (4096, 4000), (1, 0)])
def test_note_placement_follows_the_block_size(fixtures_dir, tmp_path, nframes, delta):
    # A device construction sets the host's block size; a plug-in loaded after it is told that size.
    log = tmp_path / "log"
    device = "" if nframes is None else f"sondrel.PaAudioDevice(nframes={nframes})"
    run_recorded(f"""
        import sondrel
        {device}
        p = sondrel.VstPlugin(dll={str(fixtures_dir / 'recorder.so')!r})
        p.send_midi(1, 60, 500, 100)
    """, log)
    rec = Recording(log)
    assert rec.dispatches()[:7] == load_sequence(44100.0, 512 if nframes is None else nframes)
    assert [e["delta"] for e in rec.entries("event")] == [delta]


def test_a_larger_block_size_set_after_load_is_told_before_a_note(fixtures_dir, tmp_path):
    log = tmp_path / "log"
    run_recorded(f"""
        import numpy, sondrel
        p = sondrel.VstPlugin(dll={str(fixtures_dir / 'recorder.so')!r})
        sondrel.PaAudioDevice(nframes=4096)
        p.send_midi(1, 60, 500, 100)
        p._grabdata(4096)
    """, log)
    rec = Recording(log)
    # switched off and on around the new size, which was on since load; closed at exit
    assert rec.dispatches()[7:] == [(12, 0, 0, 0), (11, 0, 4096, 0), (12, 0, 1, 0), (58, 0, 0, 0), (25, 0, 0, 0),
                                    (12, 0, 0, 0), (1, 0, 0, 0)]
    assert [e["delta"] for e in rec.entries("event")] == [4000]
    assert rec.entries("replacing") == [{"frames": 4096, "extra_inputs_silent": 1, "held_events": 1}]


def test_block_size_told_at_load_and_when_asked_is_capped(fixtures_dir, tmp_path):
    # Larger blocks are processed in pieces of the capped size.
    log = tmp_path / "log"
    run_recorded(f"""
        import sondrel
        sondrel.PaAudioDevice(nframes=32768)
        sondrel.VstPlugin(dll={str(fixtures_dir / 'recorder.so')!r})
    """, log)
    rec = Recording(log)
    assert rec.dispatches()[:7] == load_sequence(44100.0, 16384)
    # The recorder asks for the block size from its entry point.
    assert [n["value"] for n in rec.entries("nested") if n["op"] == 11] == [16384]


def test_a_plugin_asking_while_it_is_told_is_not_told_again_from_inside(fixtures_dir, tmp_path):
    # askinside asks for its rate inside effSetSampleRate and for its block size
    # inside effSetBlockSize: telling it again from there would recurse until
    # the stack is gone. Asked from elsewhere, it is told as always.
    log = tmp_path / "log"
    result = run_recorded(f"""
        import sondrel
        print(sondrel.VstPlugin(dll={str(fixtures_dir / 'askinside.so')!r}).num_params())
    """, log)
    assert result.stdout.split() == ["4"]
    rec = Recording(log)
    # then, not kept, switched off and closed
    assert rec.dispatches() == load_sequence(44100.0, 512) + [(12, 0, 0, 0), (1, 0, 0, 0)]
    assert [(a["op"], a["in"], a["answer"]) for a in rec.entries("asked")] == [
        (16, "setSampleRate", 0), (17, "setBlockSize", 0),          # while told at load
        (16, "setSampleRate", 0), (16, "mainsChanged", 0),           # told from the callback, asking again
        (17, "setBlockSize", 0), (17, "mainsChanged", 0),
    ]
    assert [(n["op"], n["value"], n["opt"]) for n in rec.entries("nested")] == [(10, 0, 44100), (11, 512, 0)]


def unloadable(kind, fixtures_dir, tmp_path):
    """A path the loader refuses, and the start of the platform's reason for it."""
    if kind == "missing":
        path = tmp_path / "missing.so"
        return path, f"{path}: cannot open shared object file"
    if kind == "not a library":
        path = tmp_path / "notes.so"
        path.write_text("not a shared library\n" * 10)
        return path, f"{path}: invalid ELF header"
    if kind == "directory":
        path = tmp_path / "folder.so"
        path.mkdir()
        return path, f"{path} is a folder, not a regular file"
    return fixtures_dir / "needsdep.so", "libsondrel_absent.so: cannot open shared object file"


@pytest.mark.parametrize("kind", ["missing", "not a library", "directory", "lacks a library"])
def test_the_next_call_says_why_the_library_did_not_load(fixtures_dir, tmp_path, capfd, kind):
    path, reason = unloadable(kind, fixtures_dir, tmp_path)
    capfd.readouterr()
    plugin = sondrel.VstPlugin(dll=str(path))
    assert capfd.readouterr().out == f"After calling vst_plugin dll={path} err=Plugin DLL could not be loaded\n"
    with pytest.raises(Exception) as e:
        plugin.num_params()
    message = str(e.value)
    assert message.startswith(f"VstPlugin.num_params: no plug-in loaded (Plugin DLL could not be loaded: {reason}")
    assert message.endswith(")")


def test_a_later_successful_load_forgets_the_reason(fixtures_dir, tmp_path):
    plugin = sondrel.VstPlugin(dll=str(tmp_path / "missing.so"))
    plugin.__init__(dll=str(fixtures_dir / "recorder.so"))
    plugin.__init__(dll=str(fixtures_dir / "badmagic.so"))
    with pytest.raises(Exception) as e:
        plugin.num_params()
    assert str(e.value) == "VstPlugin.num_params: no plug-in loaded (Not a VST plugin)"


def not_regular(kind, tmp_path):
    """A path that names something other than a regular file, and what it names."""
    if kind == "named pipe":
        path = tmp_path / "pipe.so"
        os.mkfifo(path)
        return path, "a named pipe (FIFO)"
    if kind == "folder":
        path = tmp_path / "folder.so"
        path.mkdir()
        return path, "a folder"
    return Path("/dev/null"), "a character device"


LOAD_EVERY_WAY = """
    import json, pickle, sondrel

    class Tampered:  # pickles as the plug-in at {path!r} would
        def __reduce__(self):
            return sondrel._rebuild_plugin, (sondrel.VstPlugin, {path!r}, {{"isolated": {isolated}}}, None, None, None)

    said = [None] * 3
    try:
        sondrel.VstPlugin(dll={path!r}, isolated={isolated}).num_params()
    except Exception as e:
        said[0] = str(e)
    for i, load in ((1, lambda: sondrel.load_plugin({path!r}, isolated={isolated})),
                    (2, lambda: pickle.loads(pickle.dumps(Tampered())))):
        try:
            load()
        except sondrel.PluginLoadError as e:
            said[i] = str(e)
    print("RESULT", json.dumps(said))
"""


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
@pytest.mark.parametrize("kind", ["named pipe", "folder", "character device"])
def test_a_path_that_is_not_a_regular_file_is_refused_before_it_is_opened(tmp_path, isolated, kind):
    path, what = not_regular(kind, tmp_path)
    # In a child with a time limit: opening a pipe that has no writer waits for one for ever.
    said = child_result(textwrap.dedent(LOAD_EVERY_WAY.format(path=str(path), isolated=isolated)),
                        timeout=scaled(60))
    reason = f"Plugin DLL could not be loaded: {path} is {what}, not a regular file"
    assert said == [f"VstPlugin.num_params: no plug-in loaded ({reason})", f"load_plugin: {path}: {reason}",
                    f"load_plugin: {path}: {reason}"]


def test_an_in_process_load_lets_other_threads_run(fixtures_dir):
    # faulty_load_hang's entry point waits in pause() for ever; this thread
    # watches it get there and goes on, which it could not while the loading
    # thread held the interpreter lock.
    said = child_result(textwrap.dedent(f"""
        import json, os, threading, sondrel
        loader = threading.Thread(target=sondrel.VstPlugin, args=({str(fixtures_dir / "faulty_load_hang.so")!r},),
                                  daemon=True)
        loader.start()
        with open(f"/proc/self/task/{{loader.native_id}}/syscall") as f:
            while f.read().split()[0] != "34":  # pause
                f.seek(0)
        print("RESULT", json.dumps(loader.is_alive()), flush=True)
        os._exit(0)
    """), timeout=scaled(60))
    assert said is True
