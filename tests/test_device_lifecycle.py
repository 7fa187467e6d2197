"""PaAudioDevice construction, its stream's state machine with every message,
the process-wide flags, and devices dropped while their stream is open, each
run in a child interpreter against the test audio server."""

import pytest

from device_child import run_child

MONITOR = "MONITOR STOPPED\n"
NEGATIVE = "negative"  # an int below zero: the library's invalid-stream code


def ok(value=None, printed=""):
    return ["ok", value, printed]


def err(message, cls="Exception", printed=""):
    return ["err", cls, message, printed]


def run_steps(server, setup, steps):
    """Runs setup, then each step's expression, in one child; returns what each did."""
    body = setup + "\nreport([attempt(lambda: eval(e)) for e in %r])\n" % [e for e, _ in steps]
    return run_child(body, server.env())


def check(results, steps):
    for (expr, want), got in zip(steps, results):
        if want[1] == NEGATIVE:
            assert got[0] == "ok" and got[1] < 0, expr
        else:
            assert got == want, expr


SCENARIOS = {
    "never opened": ("d = sondrel.PaAudioDevice()", [
        ("d.start()", err("PaAudioDevice.start: PaAudioDevice is not open")),
        ("d.stop()", err("PaAudioDevice.stop: PaAudioDevice is not open")),
        ("d.abort()", err("PaAudioDevice.abort: PaAudioDevice is not open")),
        ("d.close()", err("PaAudioDevice.close: PaAudioDevice is not open")),
        ("d.is_active()", ok(NEGATIVE)),
        ("sondrel._isOpen", ok(0)),
    ]),
    "open, run, abort, stop, close": ("d = sondrel.PaAudioDevice()", [
        ("d.open()", ok()),
        ("sondrel._isOpen", ok(1)),
        ("d.is_active()", ok(0)),
        ("d.open()", err("PaAudioDevice.open: another PaAudioDevice is currently open")),
        ("d.stop()", err("PaAudioDevice.stop: PaAudioDevice is not running")),
        ("d.abort()", err("PaAudioDevice.abort: PaAudioDevice is not running")),
        ("d.start()", ok()),
        ("d.is_active()", ok(1)),
        ("d.start()", err("PaAudioDevice.start: PaAudioDevice is already running")),
        ("d.abort()", ok()),
        ("d.is_active()", ok(0)),
        ("d.abort()", ok()),  # already stopped: nothing to do
        ("d.start()", err("PaAudioDevice.start: PaAudioDevice is already running")),
        ("d.stop()", ok(None, MONITOR)),
        ("d.is_active()", ok(0)),
        ("d.start()", ok()),
        ("d.close()", ok(None, MONITOR)),
        ("sondrel._isOpen", ok(0)),
        ("d.is_active()", ok(NEGATIVE)),
        ("d.close()", err("PaAudioDevice.close: PaAudioDevice is not open")),
        ("d.open()", ok()),  # a closed device opens again
        ("d.close()", ok()),
    ]),
    "two devices": ("d, d2 = sondrel.PaAudioDevice(), sondrel.PaAudioDevice(22050, 1)", [
        ("d.open()", ok()),
        ("d2.open()", err("PaAudioDevice.open: another PaAudioDevice is currently open")),
        ("d2.start()", err("PaAudioDevice.start: PaAudioDevice is not open")),
        ("d.close()", ok()),
        ("d2.open()", ok()),
        ("sondrel._isOpen", ok(1)),
        ("d.open()", err("PaAudioDevice.open: another PaAudioDevice is currently open")),
        ("d2.close()", ok()),
        ("sondrel._isOpen", ok(0)),
    ]),
    "initialised once": ("before = sondrel._isInitialised", [
        ("before", ok(0)),
        ("sondrel.PaAudioDevice() and sondrel._isInitialised", ok(1)),
        ("sondrel.PaAudioDevice() and sondrel._isInitialised", ok(1)),
    ]),
    "stop and close from a subclass": ("""
class Dev(sondrel.PaAudioDevice):
    def stop(self):
        print("own stop")
        return super().stop()
d = Dev()""", [
        ("d.open()", ok()),
        ("d.start()", ok()),
        ("d.close()", ok(None, "own stop\n" + MONITOR)),
    ]),
    "no re-initialisation while open": ("d = sondrel.PaAudioDevice()", [
        ("d.open()", ok()),
        ("d.__init__(22050)", err("PaAudioDevice.__init__: PaAudioDevice is open")),
        ("d.close()", ok()),
        ("d.__init__(22050)", ok()),
        ("d.open()", ok()),
        ("d.close()", ok()),
    ]),
}


@pytest.mark.parametrize("name", SCENARIOS)
def test_state_machine(server, name):
    setup, steps = SCENARIOS[name]
    check(run_steps(server, setup, steps), steps)


CONSTRUCTIONS = [
    ("sondrel.PaAudioDevice()", ok(None)),
    ("sondrel.PaAudioDevice(22050, 1)", ok(None)),
    ("sondrel.PaAudioDevice(exactrate=1)", ok(None)),
    ("sondrel.PaAudioDevice(inbufs=2)", ok(None)),
    ("sondrel.PaAudioDevice(format='int32')", ok(None)),
    ("sondrel.PaAudioDevice(format=4)", ok(None)),
    ("sondrel.PaAudioDevice(44100.0, 2.0, 'int16', 512.0)", ok(None)),
    ("sondrel.PaAudioDevice(format='int24')", err("'int24'", "KeyError")),
    ("sondrel.PaAudioDevice(format=[2])", err("unhashable type: 'list'", "TypeError")),
    ("sondrel.PaAudioDevice(samplerate='fast')",
     err("invalid literal for int() with base 10: 'fast'", "ValueError")),
    ("sondrel.PaAudioDevice(channels=0)",
     err("PaAudioDevice.__init__: channels and nframes must be at least 1", "ValueError")),
    ("sondrel.PaAudioDevice(nframes=-4096)",
     err("PaAudioDevice.__init__: channels and nframes must be at least 1", "ValueError")),
    ("sondrel.PaAudioDevice(nframes=1 << 40)", err("Python int too large to convert to C int", "OverflowError")),
    ("sondrel.PaAudioDevice(nframes=1 << 20, channels=512)",
     err("PaAudioDevice.__init__: buffers too large", "OverflowError")),
    ("sondrel.PaAudioDevice(768000, 1, 'int16', 1 << 20)", ok(None)),
    ("sondrel.PaAudioDevice(samplerate=1)", ok(None)),
    ("sondrel.PaAudioDevice(samplerate=0)",
     err("PaAudioDevice.__init__: samplerate 0 is outside 1..768000 Hz")),
    ("sondrel.PaAudioDevice(samplerate=0.5)",
     err("PaAudioDevice.__init__: samplerate 0.5 is outside 1..768000 Hz")),
    ("sondrel.PaAudioDevice(samplerate=768000.5)",
     err("PaAudioDevice.__init__: samplerate 768000.5 is outside 1..768000 Hz")),
    ("sondrel.PaAudioDevice(samplerate=-44100)",
     err("PaAudioDevice.__init__: samplerate -44100 is outside 1..768000 Hz")),
    ("sondrel.PaAudioDevice(samplerate=1 << 30)",
     err("PaAudioDevice.__init__: samplerate 1073741824 is outside 1..768000 Hz")),
    ("sondrel.PaAudioDevice(nframes=(1 << 20) + 1)",
     err("PaAudioDevice.__init__: nframes 1048577 is outside 1..1048576")),
    ("sondrel.PaAudioDevice(nframes=1 << 26, channels=8)",
     err("PaAudioDevice.__init__: nframes 67108864 is outside 1..1048576")),
    ("sondrel.PaAudioDevice(1, 2, 'int16', 4, 5, 6)",
     err("PaAudioDevice() takes at most 5 arguments (6 given)", "TypeError")),
]


@pytest.mark.parametrize("expr, want", CONSTRUCTIONS, ids=[c[0] for c in CONSTRUCTIONS])
def test_construction(server, expr, want):
    got = run_child(f"""
import traceback
r = attempt(lambda: {expr} and None)
try:
    {expr}
    where = None
except Exception as e:
    where = traceback.extract_tb(e.__traceback__)[-1].name
report([r, where])
""", server.env())
    assert got[0] == want
    assert got[1] == (None if want[0] == "ok" else "sondrel.PaAudioDevice.__init__")


def test_methods_refuse_arguments_with_their_own_traceback_entry(server):
    got = run_child("""
import traceback
d = sondrel.PaAudioDevice()
names = ["open", "close", "start", "stop", "abort", "is_active", "reset_reduction", "_tick",
         "_monitor_start", "_monitor_stop", "_monitor_start_real"]
out = {}
for n in names:
    try:
        getattr(d, n)(1)
    except TypeError as e:
        out[n] = traceback.extract_tb(e.__traceback__)[-1].name
report(out)
""", server.env())
    assert got == {n: "sondrel.PaAudioDevice." + n for n in got} and len(got) == 11


def test_soak_of_open_start_stop_close(server):
    # 200 cycles, every fifth with an abort before the stop; then the device
    # and the process-wide flag are as fresh.
    got = run_child("""
d = sondrel.PaAudioDevice(nframes=512)
d.attach(Blocks(np.full(1 << 20, 0.25, dtype="f"), loops=-1))
quiet = io.StringIO()
with contextlib.redirect_stdout(quiet):
    for i in range(200):
        d.open()
        d.start()
        if i % 5 == 0:
            d.abort()
        d.stop()
        d.close()
report([quiet.getvalue().count("MONITOR STOPPED"), sondrel._isOpen, d.is_active() < 0,
        attempt(lambda: d.open()), d.is_active(), attempt(lambda: d.close())])
""", server.env(), timeout=300)
    assert got == [200, 0, True, ok(), 0, ok()]


def test_device_dropped_while_open_frees_the_stream(server):
    got = run_child("""
d = sondrel.PaAudioDevice()
d.open()
del d
after_drop = sondrel._isOpen
e = sondrel.PaAudioDevice()
report([after_drop, attempt(lambda: e.open()), attempt(lambda: e.start()), e.is_active(),
        attempt(lambda: e.close())])
""", server.env())
    assert got == [0, ok(), ok(), 1, ok(None, MONITOR)]


def test_device_collected_while_its_stream_runs(server):
    # The monitor ends when its Timer fails (reported on stderr); the running
    # device, kept only by a reference cycle, is then collected: its stream is
    # closed before its buffers go, and another device can open.
    got = run_child("""
import threading, weakref
d = running_in_a_cycle()
time.sleep(0.3)
def broken(*args):
    raise RuntimeError("no timers today")
sondrel.Timer = broken
time.sleep(0.3)
alive = weakref.ref(d)
del d
gc.collect()
collected = alive() is None
sondrel.Timer = threading.Timer
e = sondrel.PaAudioDevice()
report([collected, sondrel._isOpen, attempt(lambda: e.open()), attempt(lambda: e.close())])
""", server.env())
    assert got == [True, 0, ok(), ok()]


def test_script_ending_while_playing_exits(server):
    # A running device left in a reference cycle when the script ends: the
    # interpreter still exits (the monitor's timers do not hold it).
    got = run_child("""
d = running_in_a_cycle()
del d
gc.collect()
time.sleep(0.3)
report("leaving")
""", server.env(), timeout=30)
    assert got == "leaving"


def test_refused_settings_change_nothing(server, fixtures_dir, recording):
    # A refused rate or block size leaves the device as it was (its sources,
    # its block size) and plug-ins loaded afterwards are told the last settings
    # that were accepted.
    got = run_child(f"""
d = sondrel.PaAudioDevice(22050, nframes=256)
src = Blocks(np.ones(100000, dtype="f"))
d.attach(src)
refused = [attempt(lambda: sondrel.PaAudioDevice(samplerate=0)),
           attempt(lambda: sondrel.PaAudioDevice(nframes=1 << 21)),
           attempt(lambda: d.__init__(samplerate=1 << 30)),
           attempt(lambda: d.__init__(48000, nframes=1 << 24))]
d._tick()
plugin = sondrel.VstPlugin(dll={str(fixtures_dir / "recorder.so")!r})
report([[r[:2] for r in refused], src.asked])
""", server.env())
    assert got == [[["err", "Exception"]] * 4, [256]]
    told = {op: (value, opt) for op, _, value, opt in recording.dispatches() if op in (10, 11)}
    assert told == {10: (0, 22050), 11: (256, 0)}


def test_a_forked_child_sees_its_devices_closed(server):
    # The child of fork() has neither the stream nor the monitor thread: its
    # calls answer as on a closed device and it exits at once; the parent's
    # device plays on and stops as usual.
    got = run_child("""
import os, signal
d = sondrel.PaAudioDevice(nframes=1024)
d.attach(Blocks(np.full(1 << 20, 0.25, dtype="f"), loops=-1))
d.open()
d.start()
time.sleep(0.2)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    seen = [attempt(d.stop), attempt(d.abort), attempt(d.start), attempt(d.close), d.is_active() < 0,
            sondrel._isOpen, attempt(d._monitor_stop)]
    os.write(w, json.dumps(seen).encode())
    sys.exit(0)  # interpreter shutdown runs the device's exit hook
os.close(w)
deadline = time.monotonic() + 30
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = "hung"
        break
    time.sleep(0.02)
seen = os.read(r, 1 << 16)
report([json.loads(seen) if seen else None, status, d.is_active(), attempt(d.stop), attempt(d.close),
        sondrel._isOpen])
""", server.env())
    assert got == [
        [err("PaAudioDevice.stop: PaAudioDevice is not open"), err("PaAudioDevice.abort: PaAudioDevice is not open"),
         err("PaAudioDevice.start: PaAudioDevice is not open"), err("PaAudioDevice.close: PaAudioDevice is not open"),
         True, 0, ok(None, MONITOR)],
        0, 1, ok(None, MONITOR), ok(), 0]
