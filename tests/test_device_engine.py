"""The playback engine's ticks and monitor, watched through the sources it pulls
from: which sources a tick pulls and how much, which it drops, how it fails, and
how the monitor runs its ticks."""

import json
import re
from pathlib import Path

import pytest

from conftest import run_python
from device_child import PRELUDE, run_child

N = 256  # frames per device buffer in these tests


def engine(server, body):
    """Runs body in a child with a device `d` of N frames whose stream is never opened."""
    return run_child(f"N = {N}\nd = sondrel.PaAudioDevice(nframes=N)\n" + body, server.env())


def test_ticks_fill_both_buffers_then_wait(server):
    # Nothing plays the buffers, so two ticks fill them and later ticks pull nothing.
    got = engine(server, """
src = Blocks(np.ones(100000, dtype="f"))
d.attach(src)
for _ in range(5):
    d._tick()
report(src.asked)
""")
    assert got == [N, N]


def test_a_source_that_ends_is_dropped_and_shifts_the_next_past(server):
    # With three sources and the first one empty, the tick removes it from the
    # live list, so the second is not pulled in that tick and the third is.
    got = engine(server, """
a, b, c = Blocks(np.zeros(0, dtype="f")), Blocks(np.ones(N, dtype="f")), Blocks(np.ones(N, dtype="f"))
for s in (a, b, c):
    d.attach(s)
d._tick()
first = [list(a.asked), list(b.asked), list(c.asked)]
d._tick()
report([first, [a.asked, b.asked, c.asked]])
""")
    assert got == [[[N], [], [N]], [[N], [N], [N, N]]]


def test_a_short_block_is_completed_from_the_same_source(server):
    # Blocks of 100 values: one tick asks for the rest of the buffer until it is
    # full; a source that runs out in the middle leaves the rest silent and is
    # dropped at its next tick, when its first answer is empty.
    got = engine(server, """
full, short = Blocks(np.ones(1000, dtype="f"), block=100), Blocks(np.ones(150, dtype="f"), block=100)
d.attach(full)
d.attach(short)
d._tick()
report([full.asked, short.asked])
""")
    assert got == [[N, N - 100, N - 200], [N, N - 100, N - 150]]


def test_a_tick_that_mixes_nothing_finishes_no_buffer(server):
    # If the empty tick had finished a buffer, only one of the next ticks would
    # find a free one.
    got = engine(server, """
d.attach(Blocks(np.zeros(0, dtype="f")))
d._tick()
src = Blocks(np.ones(100000, dtype="f"))
d.attach(src)
for _ in range(3):
    d._tick()
report(len(src.asked))
""")
    assert got == 2


def test_a_tick_started_during_a_tick_returns_at_once(server):
    got = engine(server, """
class Reentrant(Blocks):
    def _grabdata(self, leng):
        inner = d._tick()  # as a second timer would, while this source runs Python code
        return super()._grabdata(leng)
src = Reentrant(np.ones(100000, dtype="f"))
d.attach(src)
d._tick()
report(src.asked)
""")
    assert got == [N]


def test_tick_failures_name_the_tick(server):
    got = engine(server, """
import traceback
class Failing(Blocks):
    def _grabdata(self, leng):
        raise ValueError("source broke")
class Answers(Blocks):
    def __init__(self, answer):
        super().__init__(np.zeros(0, dtype="f"))
        self.answer = answer
    def _grabdata(self, leng):
        return self.answer
out = []
for src in (Failing([0.0]), Answers([0.5] * 10), Answers(np.ones(10)), Answers(np.ones((2, 5), dtype="f")), Answers(7)):
    e = sondrel.PaAudioDevice(nframes=16)
    e.attach(src)
    try:
        e._tick()
        out.append("no error")
    except Exception as exc:
        names = [f.name for f in traceback.extract_tb(exc.__traceback__)]
        out.append([type(exc).__name__, str(exc), [n for n in names if n.startswith("sondrel.")]])
report(out)
""")
    entries = ["sondrel.PaAudioDevice._tick", "sondrel.PaAudioDevice._realtick"]  # outermost first
    assert got == [
        ["ValueError", "source broke", entries],
        ["TypeError", "Cannot convert list to numpy.ndarray", entries],
        ["TypeError", "Float array required", entries],
        ["TypeError", "Float array required", entries],
        ["TypeError", "object of type 'int' has no len()", entries],
    ]


def test_attach_accepts_sources_only(server):
    got = engine(server, """
r = [attempt(lambda: d.attach(42)), attempt(lambda: d.attach()), attempt(lambda: d.attach(link=Blocks([0.1])))]
report(r)
""")
    assert got == [
        ["ok", None, "You must attach an AudioSnippet, AudioLoop, or VstPlugin\nlink= 42\n"],
        ["err", "TypeError", "attach() missing required argument 'link' (pos 1)", ""],
        ["ok", None, ""],
    ]


def test_monitor_runs_ticks_through_the_module_timer_until_stopped(server):
    # The monitor starts a Timer of the module's `Timer` every 10 ms; stop()
    # returns only after the monitor thread ended, so no timer starts afterwards.
    got = run_child("""
import threading
made = []
class Counting(threading.Timer):
    def __init__(self, *args):
        made.append(1)
        super().__init__(*args)
sondrel.Timer = Counting
d = sondrel.PaAudioDevice(nframes=256)
src, printed = run_for(d, 0.5)
after_stop = len(made)
time.sleep(0.3)
report([after_stop > 10, len(made) - after_stop, printed, len(src.asked) > 5,
        attempt(lambda: d.reset_reduction())])
d.close()
""", server.env())
    assert got == [True, 0, "MONITOR STOPPED\n", True, ["ok", None, ""]]


def test_buffers_far_shorter_than_a_tick_underrun(server):
    # 128 frames last 2.9 ms: two of them are too little slack for the stream,
    # which keeps finding no filled buffer while the source plays.
    got = run_child("""
d = sondrel.PaAudioDevice(nframes=128)
d.attach(Blocks(np.full(1 << 22, 0.1, dtype="f"), loops=-1))
d.open()
d.start()
time.sleep(1.0)
quiet = io.StringIO()
with contextlib.redirect_stdout(quiet):
    d.close()
report(d._underruns())
""", server.env())
    assert got > 0


def test_a_broken_timer_ends_the_monitor_and_stop_still_returns(server):
    got = run_child("""
def broken(*args):
    raise RuntimeError("no timers today")
sondrel.Timer = broken
d = sondrel.PaAudioDevice()
d.open()
d.start()
time.sleep(0.2)
report([attempt(lambda: d.stop()), attempt(lambda: d.close()), sondrel._isOpen])
""", server.env())
    assert got == [["ok", None, "MONITOR STOPPED\n"], ["ok", None, ""], 0]


def test_attach_takes_what_the_readme_says(server, fixtures_dir):
    # The README names the classes attach takes; those (and their subclasses)
    # are attached, any other source is refused, however it pulls.
    readme = " ".join((Path(__file__).resolve().parent.parent / "README.md").read_text().split())
    said = re.search(r"`device\.attach\(source\)` takes (.*?)\. ", readme)
    assert said, "the README says what attach takes"
    named = [n for n in re.findall(r"`(\w+)`", said.group(1)) if n[0].isupper()]
    assert sorted(set(named)) == ["AudioLoop", "AudioSnippet", "VstPlugin"]
    got = engine(server, f"""
snippet = sondrel.AudioSnippet(data=sondrel._audiodata())
class Own:
    def _grabdata(self, leng):
        return np.zeros(leng, dtype="f")
sources = {{"AudioSnippet": snippet, "AudioLoop": sondrel.AudioLoop(audiosnippet=snippet),
           "VstPlugin": sondrel.VstPlugin(dll={str(fixtures_dir / 'recorder.so')!r}),
           "subclass": Blocks([0.5]), "own": Own(), "list": sondrel._audiolist()}}
report({{name: attempt(lambda: d.attach(s))[2] == "" for name, s in sources.items()}})
""")
    assert got == {"AudioSnippet": True, "AudioLoop": True, "VstPlugin": True, "subclass": True, "own": False,
                   "list": False}


# The monitor's two paths: its own cycles while sondrel.Timer is the
# threading.Timer it imported, one timer a cycle once a script replaced it.
PATHS = {
    "native": "",
    "timer": "class OwnTimer(threading.Timer):\n    pass\nsondrel.Timer = OwnTimer\n",
}


@pytest.mark.parametrize("path", PATHS)
def test_the_monitor_calls_a_subclass_tick_until_stopped(server, path):
    # Timers made are counted on threading.Timer itself, which leaves
    # sondrel.Timer the imported class: the native path makes none. A timer
    # of the last cycle may still tick once after stop() returned.
    got = run_child("""
import threading
made = []
plain_init = threading.Timer.__init__
def counting_init(self, *args, **kwargs):
    made.append(1)
    plain_init(self, *args, **kwargs)
threading.Timer.__init__ = counting_init
""" + PATHS[path] + """
class Dev(sondrel.PaAudioDevice):
    ticks = 0
    def _tick(self):
        Dev.ticks += 1
        return super()._tick()
d = Dev(nframes=256)
src, printed = run_for(d, 0.5)
after_stop = Dev.ticks
time.sleep(0.2)
report([Dev.ticks > 10, Dev.ticks - after_stop, len(made) > 10, len(src.asked) > 5, printed])
d.close()
""", server.env())
    assert got[0] and got[3] and got[4] == "MONITOR STOPPED\n"
    assert got[1] <= (1 if path == "timer" else 0)
    assert got[2] == (path == "timer")


@pytest.mark.parametrize("path", PATHS)
def test_a_failing_source_is_reported_every_cycle_and_the_monitor_goes_on(server, path):
    # Each failed tick reaches threading.excepthook, which reports it on
    # standard error as a failed thread; once the source recovers, it plays.
    # On the timer path a late tick may overlap the next one and their
    # reports interleave on standard error, so failures and reports are
    # counted by list appends (atomic across threads).
    proc = run_python(PRELUDE + "import threading\n" + PATHS[path] + """
reported = []
plain_hook = threading.excepthook
def counting_hook(args):
    reported.append(str(args.exc_value))
    plain_hook(args)
threading.excepthook = counting_hook
class Flaky(Blocks):
    broken, raised = True, []
    def _grabdata(self, leng):
        if Flaky.broken:
            Flaky.raised.append(1)
            raise ValueError("source broke")
        return super()._grabdata(leng)
d = sondrel.PaAudioDevice(nframes=256)
src = Flaky(np.full(1 << 22, 0.1, dtype="f"), loops=-1)
d.attach(src)
d.open()
d.start()
time.sleep(0.4)
Flaky.broken = False
time.sleep(0.4)
with contextlib.redirect_stdout(io.StringIO()):
    d.stop()
    d.close()
time.sleep(0.1)
report([len(Flaky.raised), reported, len(src.asked)])
""", env=server.env())
    assert proc.returncode == 0, proc.stderr[-3000:]
    raised, reported, pulled = json.loads(proc.stdout.split("RESULT ")[-1])
    assert raised > 5 and pulled > 5
    assert reported == ["source broke"] * raised
    lines = ("Exception in thread", ", in sondrel.PaAudioDevice._realtick\n", "ValueError: source broke\n")
    if path == "native":  # one monitor thread: the reports come one after another
        assert [proc.stderr.count(line) for line in lines] == [raised] * 3
    else:
        assert all(line in proc.stderr for line in lines)
