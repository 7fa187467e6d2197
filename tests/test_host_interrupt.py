"""Ctrl-C and progress in long calls: a child renders 300 s of audio through a
real plug-in, is sent SIGINT mid-render and must stop with KeyboardInterrupt,
its plug-in rendering as a fresh one does afterwards; progress callables are
told the frames done, up to the total; tqdm draws a bar when asked for one."""

import json
import re
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import sondrel
from conftest import child_env, isolated_limits, isolated_options, run_python, scaled

MVERB = "/usr/lib/vst/MVerb-vst.so"

# A child that renders 300 s of noise, saying from inside the render (its first
# progress call, 50 ms in) that it renders, and when KeyboardInterrupt reached it
# (time.monotonic is one clock for the machine) with the frames it had done of
# those it had to do; then shows that its plug-in, reset, renders a short clip
# as a fresh one does.
INSIDE = """
told = []
def inside(done, total):
    told.append((done, total))  # first: the signal may come as soon as the line is out
    if len(told) == 1:
        print("RENDERING", flush=True)
"""
CHILD = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import sondrel
    p = sondrel.VstPlugin(dll={dll!r}, samplerate=48000{options})
    audio = np.random.default_rng(1).uniform(-0.5, 0.5, (2, 300 * 48000)).astype("f")
    clip = audio[:, :48000].copy()
""") + INSIDE + textwrap.dedent("""
    try:
        p.process(audio, progress=inside{extra})
        print("RESULT " + json.dumps({{"interrupted": False}}), flush=True)
        sys.exit(0)
    except KeyboardInterrupt:
        caught = time.monotonic()
    p.reset()
    fresh = sondrel.VstPlugin(dll={dll!r}, samplerate=48000)
    for i in range(p.num_params()):  # as the automation left them
        fresh.set_param(i, p.get_param(i))
    after, expected = p.process(clip), fresh.process(clip)
    print("RESULT " + json.dumps({{"interrupted": True, "caught": caught, "told": told[-1],
                                  "same": bool(np.allclose(after, expected, atol=1e-5)),
                                  "loud": float(np.abs(after).max())}}), flush=True)
""")


def interrupt_child(script):
    """Starts the child, sends SIGINT once it says it renders; its result and how
    long after the signal KeyboardInterrupt reached it, in seconds (for the log:
    how soon depends on the machine)."""
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=child_env())
    try:
        assert proc.stdout.readline().strip() == "RENDERING", proc.stderr.read()
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=scaled(120))
    finally:
        proc.kill()
    lines = [l for l in out.splitlines() if l.startswith("RESULT ")]
    assert proc.returncode == 0 and lines, f"child failed ({proc.returncode}):\n{out}\n{err[-4000:]}"
    result = json.loads(lines[-1][len("RESULT "):])
    assert result["interrupted"], "the render ended before the signal came"
    return result, result["caught"] - sent


@pytest.mark.parametrize("options, extra", [
    ("", ""),
    ("", ", tail=5.0"),
    ("ISOLATED", ", automation={0: [(0, 0.2), (300 * 48000, 0.8)]}"),
], ids=["in-process", "tail", "isolated-automated"])
def test_ctrl_c_stops_a_long_render_and_leaves_the_plugin_working(options, extra):
    options = isolated_options() if options == "ISOLATED" else options
    result, delay = interrupt_child(CHILD.format(dll=MVERB, options=options, extra=extra))
    print(f"KeyboardInterrupt {delay * 1000:.0f} ms after SIGINT, {result['told']} frames done of the render")
    assert result["same"] and result["loud"] > 0.01


@pytest.mark.parametrize("options", [{}, {"isolated": True}], ids=["in-process", "isolated"])
def test_progress_is_told_frames_done_up_to_the_total(fixtures_dir, options):
    # 221 frames of latency; every piece sleeps 100 us in the plug-in, so 1500
    # pieces of 64 frames take 150 ms at the least: several calls, 50 ms apart.
    # Isolated, the render's pieces run in its host process, a span at a time,
    # and the counts are those of its pieces all the same.
    options = {**options, **isolated_limits()} if options else options
    p = sondrel.VstPlugin(dll=str(fixtures_dir / "slowlatent.so"), samplerate=48000, **options)
    calls = []
    n = 48000
    p.process(np.ones((2, n), "f"), tail=1.0, automation={0: [(0, 0.0), (n, 1.0)]}, automation_step=64,
              progress=lambda done, total: calls.append((done, total)))
    done = [d for d, _ in calls]
    assert len(calls) >= 2 and done == sorted(done) and len(set(done)) == len(done)
    # The latency's frames are rendered too: the plug-in takes them all in.
    assert calls[-1] == (n + 48000 + 221, n + 48000 + 221)
    assert all(0 < d <= t <= calls[-1][1] for d, t in calls)
    # Told after whole pieces: the automation cuts them every 64 frames.
    assert all(d % 64 == 0 for d in done[:-1])


def test_progress_with_an_auto_tail_ends_at_what_was_rendered(fixtures_dir):
    p = sondrel.VstPlugin(dll=str(fixtures_dir / "echo.so"), samplerate=48000)
    calls = []
    out = p.process(np.ones((2, 4800), "f"), tail="auto", progress=lambda d, t: calls.append((d, t)))
    # What went through the plug-in: the output, its latency and the 2 s of
    # silence that ended the tail (left out of the output), in whole pieces.
    assert calls[-1][0] == calls[-1][1]
    assert 0 <= calls[-1][0] - (out.shape[1] + p.latency() + 2 * 48000) < 512


def test_an_exception_in_progress_stops_the_render(fixtures_dir):
    p = sondrel.VstPlugin(dll=str(fixtures_dir / "gain.so"), samplerate=48000)

    def refuse(done, total):
        raise LookupError(f"stop at {done}")

    with pytest.raises(LookupError, match="stop at"):
        p.process(np.ones((2, 4800), "f"), progress=refuse)
    assert p.process(np.ones((2, 10), "f")).tolist() == np.ones((2, 10)).tolist()


def test_progress_may_not_call_the_same_plugin(fixtures_dir):
    """While the render holds its plug-in, a call into it is refused, not left
    waiting for the render's own lock; another plug-in answers."""
    p = sondrel.VstPlugin(dll=str(fixtures_dir / "slowpieces.so"), samplerate=48000)
    other = sondrel.VstPlugin(dll=str(fixtures_dir / "gain.so"), samplerate=48000)
    n = 48000
    # Pieces of 64 frames, each sleeping 100 us in the plug-in: 75 ms at the least, two calls or more.
    slow = {"automation": {1: [(0, 0.0), (n, 1.0)]}, "automation_step": 64}
    seen, held = [], p.get_param(0)
    p.process(np.ones((2, n), "f"), progress=lambda d, t: seen.append(other.get_param(0)), **slow)
    assert len(seen) >= 2 and set(seen) == {1.0}
    with pytest.raises(RuntimeError, match="called from inside a call of the same plug-in"):
        p.process(np.ones((2, n), "f"), progress=lambda d, t: p.get_param(0), **slow)
    assert p.get_param(0) == held


def test_progress_true_draws_a_tqdm_bar(fixtures_dir):
    proc = run_python(textwrap.dedent(f"""
        import numpy as np, sondrel
        p = sondrel.VstPlugin(dll={str(fixtures_dir / "gain.so")!r}, samplerate=48000)
        p.process(np.ones((2, 48000), "f"), progress=True)
    """))
    assert proc.returncode == 0, proc.stderr
    assert "100%" in proc.stderr and "48.0k/48.0k" in proc.stderr


def test_progress_true_without_tqdm_says_how_to_get_it(fixtures_dir):
    proc = run_python(textwrap.dedent(f"""
        import sys
        sys.modules["tqdm"] = None  # what Python does for a package that is not installed
        import numpy as np, sondrel
        p = sondrel.VstPlugin(dll={str(fixtures_dir / "gain.so")!r}, samplerate=48000)
        try:
            p.process(np.ones((2, 10), "f"), progress=True)
        except ImportError as e:
            print(e)
    """))
    assert proc.returncode == 0, proc.stderr
    assert "tqdm is not installed (pip install tqdm, or sondrel[progress])" in proc.stdout


@pytest.mark.parametrize("progress, message", [
    (1, "progress must be True, False or a callable (got int)"),
    ("yes", "progress must be True, False or a callable (got str)"),
])
def test_progress_of_another_kind_is_refused(fixtures_dir, progress, message):
    p = sondrel.VstPlugin(dll=str(fixtures_dir / "gain.so"), samplerate=48000)
    with pytest.raises(TypeError, match=re.escape(message)):
        p.process(np.ones((2, 10), "f"), progress=progress)


def test_exit_while_another_thread_renders_with_progress():
    """At exit the plug-ins are closed while a daemon thread's render, between
    pieces, may be asking Python for its progress: neither waits for the other."""
    proc = run_python(textwrap.dedent(f"""
        import threading, time
        import numpy as np, sondrel
        p = sondrel.VstPlugin(dll={MVERB!r}, samplerate=48000)
        audio = np.zeros((2, 300 * 48000), "f")
        started = threading.Event()
        def told(done, total):
            started.set()
        threading.Thread(target=p.process, args=(audio,), kwargs={{"progress": told}}, daemon=True).start()
        assert started.wait(60)
        print("EXITING", flush=True)
    """), timeout=60)
    assert proc.returncode == 0 and "EXITING" in proc.stdout, proc.stderr


class Silence:
    def _grabdata(self, leng):
        return np.zeros(leng, "f")


def test_notes_a_stopped_render_left_undelivered_are_forgotten(fixtures_dir, recording):
    """A render stopped before a note leaves it for no later call: the pull
    chain's next block (its events counted from its own first frame) hears none."""
    # Isolated, a piece a frame, each piece sleeping 100 us in the plug-in: the
    # first 16000 take 1.6 s at the least on any machine, so the render is
    # stopped before frame 16000, the first time it asks (50 ms in, so at
    # most some 500 pieces in).
    p = sondrel.VstPlugin(dll=str(fixtures_dir / "slowpieces.so"), isolated=True, **isolated_limits())
    n = 48000

    def refuse(done, total):
        raise LookupError("stop")

    recording.skip_past()
    with pytest.raises(LookupError, match="stop"):
        p.process(np.zeros((2, n), "f"), [(0, b"\x90\x3c\x64"), (16000, b"\x80\x3c\x00")],
                  automation={0: [(0, 0.0), (n, 1.0)]}, automation_step=1, progress=refuse)
    rendered = [e["held_events"] for e in recording.entries("replacing")]
    assert sum(rendered) == 1 and len(rendered) < 16000  # stopped before the note off
    recording.skip_past()
    p.setinput(Silence())
    p._grabdata(16384)
    assert [e["held_events"] for e in recording.entries("replacing")] == [0]
