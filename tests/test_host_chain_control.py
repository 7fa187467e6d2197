"""sondrel.Chain.process with the keywords of VstPlugin.process that change
things over time: automation addressed as (link, param), tempo and transport,
Ctrl-C and progress. Each gives what the same plug-ins give run one by one
through their own process() with the matching keywords, bit for bit."""

import re

import numpy as np
import pytest

import sondrel
from conftest import child_result, isolated_limits
from test_host_interrupt import INSIDE, interrupt_child
from test_host_transport import PIECE, VALID, PLAYING, CHANGED, ZAM_DELAY

RATE = 44100
MVERB = "/usr/lib/vst/MVerb-vst.so"


def fixture(fixtures_dir, name, **kwargs):
    return sondrel.VstPlugin(dll=str(fixtures_dir / f"{name}.so"), **kwargs)


def ramp(frames):
    return np.tile(np.arange(1, frames + 1, dtype="f") / frames, (2, 1))


# ---- automation

# A link with latency (delay221, its one param a gain) before two gains
# (params 0 and 1: the left and right channel's gains).
CURVES = {
    (0, 0): [(0, 1.0), (700, 1.0), (700, 0.5)],
    (1, 0): [(0, 1.0), (1000, 1.0), (1000, 0.25)],   # a jump on input frame 1000
    (2, 1): np.linspace(0.0, 1.0, 3000, dtype="f"),  # one value a frame
}


@pytest.mark.parametrize("compensate", [True, False])
@pytest.mark.parametrize("step, isolate", [(32, False), (7, False), (32, True)],
                         ids=["step-32", "step-7", "isolated-middle"])
def test_automation_of_links_is_their_own_process_automation(fixtures_dir, compensate, step, isolate):
    x = ramp(3000)
    middle = {"isolated": True, **isolated_limits()} if isolate else {}
    links = [fixture(fixtures_dir, "delay221"), fixture(fixtures_dir, "gain", **middle), fixture(fixtures_dir, "gain")]
    alone = [fixture(fixtures_dir, n) for n in ("delay221", "gain", "gain")]
    out = sondrel.Chain(links).process(x, automation=CURVES, compensate=compensate, automation_step=step)
    want = x
    for k, p in enumerate(alone):
        want = p.process(want, compensate=compensate, automation_step=step,
                         automation={param: c for (link, param), c in CURVES.items() if link == k})
    assert np.array_equal(out, want)
    # The gain's jump lands on the audio it was meant for: with compensate on
    # input frame 1000 whatever the delay before; without, on the gain's own
    # frame 1000, which holds input frame 1000 - 221. (The delay scales what
    # leaves it, 221 frames after it took it in.)
    n = np.arange(3000)
    lag = 0 if compensate else 221
    gain = np.where(n >= 1000, 0.25, 1.0) * np.where(n + 221 - lag >= 700, 0.5, 1.0)
    fed = n >= lag
    assert np.allclose(out[0][fed], (gain * np.roll(x[0], lag))[fed], rtol=1e-6)
    assert not out[0][~fed].any()


def test_automation_keys_name_parameters_of_their_link(dravelin_path):
    x = (np.random.default_rng(3).standard_normal((2, 5000)) * 0.3).astype("f")
    probe = sondrel.VstPlugin(dll=str(dravelin_path))
    name = probe.param_name(1).strip()
    curve = [(0, 0.1), (4000, 0.9)]
    chained = sondrel.Chain([sondrel.VstPlugin(dll=str(dravelin_path)) for _ in range(2)])
    out = chained.process(x, automation={(1, name.upper()): curve})
    first, second = sondrel.VstPlugin(dll=str(dravelin_path)), sondrel.VstPlugin(dll=str(dravelin_path))
    assert np.array_equal(out, second.process(first.process(x), automation={1: curve}))
    assert not np.array_equal(out, second.process(first.process(x)))


def test_automation_of_auto_tails_goes_on_through_them(fixtures_dir):
    x = ramp(2000)
    curves = {(0, 0): [(0, 1.0), (2500, 0.5)], (1, 0): [(0, 0.5), (3000, 1.0)]}
    out = sondrel.Chain([fixture(fixtures_dir, "echo"), fixture(fixtures_dir, "echo")]).process(
        x, automation=curves, tail="auto")
    a, b = fixture(fixtures_dir, "echo"), fixture(fixtures_dir, "echo")
    want = b.process(a.process(x, automation={0: curves[(0, 0)]}, tail="auto"), automation={0: curves[(1, 0)]},
                     tail="auto")
    assert out.shape == want.shape and out.shape[1] > 4000 and np.array_equal(out, want)


# ---- tempo and transport

@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
def test_every_link_plays_the_transport_from_its_own_frames(fixtures_dir, recording, isolated):
    """The timed recorder behind a link with latency is answered the positions of
    the pieces it is given, as its own process() with the same tempo is."""
    kwargs = {"tempo": [(0, 97.5), (48900, 140.0)], "time_signature": (3, 4), "start": 48000}
    x = np.zeros((2, 3 * PIECE + 113), "f")
    own = {"isolated": True, **isolated_limits()} if isolated else {}
    recording.skip_past()
    sondrel.Chain([fixture(fixtures_dir, "delay221"), fixture(fixtures_dir, "timed", **own)]).process(x, **kwargs)
    chained = recording.entries("time")
    recording.skip_past()
    fixture(fixtures_dir, "timed").process(fixture(fixtures_dir, "delay221").process(x, **kwargs), **kwargs)
    assert chained == recording.entries("time")
    assert [t["pos"] for t in chained] == [48000 + PIECE * i for i in range(4)]
    assert [t["tempo"] for t in chained] == [97.5, 97.5, 140.0, 140.0]
    assert [t["flags"] for t in chained] == [VALID | PLAYING | CHANGED] + [VALID | PLAYING] * 3


def test_a_synced_delay_in_a_chain_follows_the_tempo(fixtures_dir):
    # ZamDelay with "Sync BPM" on (set by name through automation) echoes a
    # quarter note late: 1 s at 60 bpm. In a child, as its own test runs it.
    got = child_result(f"""
import json
import numpy as np
import sondrel

settings = {{"Sync BPM": 1.0, "Divisor": 0.5, "LPF": 1.0, "Dry/Wet": 1.0, "Feedback": 0.0}}
impulse = np.zeros((2, 2 * 44100 + 1024), "f")
impulse[:, 100] = 1.0
gains = [(0, 1.0), (1000, 0.5)]
results = {{}}
for bpm in (60, 90):
    gain, delay = (sondrel.VstPlugin(dll=p) for p in ({str(fixtures_dir / "gain.so")!r}, {ZAM_DELAY!r}))
    automation = {{(1, name): [(0, v)] for name, v in settings.items()}}
    automation[(0, 0)] = gains
    out = sondrel.Chain([gain, delay]).process(impulse, automation=automation, tempo=bpm)
    gain, delay = (sondrel.VstPlugin(dll=p) for p in ({str(fixtures_dir / "gain.so")!r}, {ZAM_DELAY!r}))
    mid = gain.process(impulse, automation={{0: gains}}, tempo=bpm)
    want = delay.process(mid[:delay.num_inputs()] if delay.num_inputs() > 1 else mid[:1],
                         automation={{name: [(0, v)] for name, v in settings.items()}}, tempo=bpm)
    results[bpm] = [int(np.argmax(np.abs(out[0]))) - 100, bool(np.array_equal(out, want))]
print("RESULT " + json.dumps(results))
""")
    assert got == {"60": [44100, True], "90": [29400, True]}


# ---- Ctrl-C and progress

CHILD = """
import json, sys, time
import numpy as np
import sondrel
def chain():
    return sondrel.Chain([sondrel.VstPlugin(dll={gain!r}, samplerate=48000),
                          sondrel.VstPlugin(dll={dll!r}, samplerate=48000)])
c = chain()
audio = np.random.default_rng(1).uniform(-0.5, 0.5, (2, 300 * 48000)).astype("f")
clip = audio[:, :48000].copy()
""" + INSIDE + """
try:
    c.process(audio, automation={{(0, 0): [(0, 0.2), (300 * 48000, 0.8)]}}, progress=inside)
    print("RESULT " + json.dumps({{"interrupted": False}}), flush=True)
    sys.exit(0)
except KeyboardInterrupt:
    caught = time.monotonic()
for p in c.links:
    p.reset()
fresh = chain()
for p, q in zip(c.links, fresh.links):  # as the automation left them
    for i in range(p.num_params()):
        q.set_param(i, p.get_param(i))
after, expected = c.process(clip), fresh.process(clip)
print("RESULT " + json.dumps({{"interrupted": True, "caught": caught, "told": told[-1],
                              "same": bool(np.allclose(after, expected, atol=1e-5)),
                              "loud": float(np.abs(after).max())}}), flush=True)
"""


def test_ctrl_c_stops_a_long_chain_and_leaves_it_working(fixtures_dir):
    result, delay = interrupt_child(CHILD.format(gain=str(fixtures_dir / "gain.so"), dll=MVERB))
    print(f"KeyboardInterrupt {delay * 1000:.0f} ms after SIGINT")
    assert result["same"] and result["loud"] > 0.01


def test_progress_is_told_frames_of_the_chains_output(fixtures_dir):
    # Links of 221 frames' latency whose every piece sleeps 100 us: the middle
    # link's 1100 pieces of 64 frames take 110 ms at the least, several calls
    # 50 ms apart on any machine.
    calls = []
    n = 48000
    chain = sondrel.Chain([fixture(fixtures_dir, "slowlatent", samplerate=48000) for _ in range(3)])
    out = chain.process(np.ones((2, n), "f"), tail=0.5, automation={(1, 0): [(0, 0.0), (n, 1.0)]},
                        automation_step=64, progress=lambda done, total: calls.append((done, total)))
    done = [d for d, _ in calls]
    assert len(calls) >= 2 and done == sorted(done) and len(set(done)) == len(done)
    assert calls[-1] == (out.shape[1], out.shape[1]) == (n + 24000, n + 24000)
    assert all(0 <= d <= t == n + 24000 for d, t in calls)


def test_an_exception_in_progress_stops_the_chain(fixtures_dir):
    links = [fixture(fixtures_dir, "gain", samplerate=48000), fixture(fixtures_dir, "delay221", samplerate=48000)]

    def refuse(done, total):
        raise LookupError(f"stop at {done}")

    with pytest.raises(LookupError, match="stop at"):
        sondrel.Chain(links).process(np.ones((2, 48000 * 60), "f"), progress=refuse)
    # Usable after: reset, the chain renders as fresh plug-ins do.
    links[1].reset()
    x = ramp(1000)
    assert np.array_equal(sondrel.Chain(links).process(x), x)


# ---- errors

def test_bad_keywords_are_refused(fixtures_dir, dravelin_path, capfd):
    chain = sondrel.Chain([fixture(fixtures_dir, "gain"), sondrel.VstPlugin(dll=str(dravelin_path))])
    capfd.readouterr()
    x = np.zeros((2, 100), "f")
    first = chain[1].param_name(0).strip()
    cases = [
        ({"automation": {0: [(0, 0.5)]}}, TypeError,
         "Chain.process: automation key 0 is not a (link, param) pair: a chain's automation is "
         "{(link, param): curve}, link an index into the chain"),
        ({"automation": {"Gain": [(0, 0.5)]}}, TypeError,
         "Chain.process: automation key 'Gain' is not a (link, param) pair"),
        ({"automation": {(0, 1, 2): [(0, 0.5)]}}, TypeError,
         "Chain.process: automation key (0, 1, 2) is not a (link, param) pair"),
        ({"automation": [(0, 0.5)]}, TypeError,
         "Chain.process: automation must be a dict {(link, param): curve} (got list)"),
        ({"automation": {("0", 0): [(0, 0.5)]}}, TypeError,
         "Chain.process: automation of ('0', 0): link must be an index into the chain (got str)"),
        ({"automation": {(2, 0): [(0, 0.5)]}}, ValueError,
         "Chain.process: automation of (2, 0): the chain has links 0..1"),
        ({"automation": {(-1, 0): [(0, 0.5)]}}, ValueError,
         "Chain.process: automation of (-1, 0): the chain has links 0..1"),
        ({"automation": {(0, 2): [(0, 0.5)]}}, ValueError,
         "Chain.process: automation of (0, 2): links[0] has params 0..1"),
        ({"automation": {(0, 1.5): [(0, 0.5)]}}, TypeError,
         "Chain.process: automation of (0, 1.5): param must be an index or a name (got float)"),
        ({"automation": {(1, "no such knob"): [(0, 0.5)]}}, KeyError,
         "Chain.process: automation of (1, 'no such knob'): links[1]: no parameter is named 'no such knob'"),
        ({"automation": {(1, 0): [(0, 0.5)], (1, first): [(0, 0.2)]}}, ValueError,
         f"Chain.process: automation of (1, {first!r}): links[1] param 0 is automated twice"),
        ({"automation": {(0, 0): [(0, 1.5)]}}, ValueError,
         "Chain.process: automation of (0, 0): value 1.5 at frame 0 is not a number within 0..1"),
        ({"automation": {(1, 0): np.zeros(99, "f")}}, ValueError,
         "Chain.process: automation of (1, 0): a curve of one value a frame has one for each of the audio's 100 "
         "frames (got 99)"),
        ({"automation": {(1, 0): []}}, ValueError, "Chain.process: automation of (1, 0): the curve is empty"),
        ({"automation_step": 0}, ValueError, "Chain.process: automation_step must be 1 to 8192 frames (got 0)"),
        ({"progress": 1}, TypeError, "Chain.process: progress must be True, False or a callable (got int)"),
        ({"tempo": 0}, ValueError, "Chain.process: tempo must be a number of beats a minute from 1 to 10000, not 0"),
        ({"tempo": "fast"}, TypeError,
         "Chain.process: tempo must be a number or a list of (frame, bpm) pairs, not str"),
        ({"tempo": [(5, 90.0), (5, 80.0)]}, ValueError,
         "Chain.process: tempo map point 1: frame 5 must come after the frame before (5)"),
        ({"time_signature": (4, 3)}, ValueError, "Chain.process: time_signature must be (numerator, denominator)"),
        ({"start": -1}, ValueError, "Chain.process: start must be a frame, 0 to 9007199254740992, not -1"),
    ]
    for kwargs, kind, text in cases:
        with pytest.raises(kind) as e:
            chain.process(x, **kwargs)
        shown = e.value.args[0]
        assert type(e.value) is kind and shown.startswith(text), (kwargs, shown)
    # A link's close names are listed as its own lookup lists them.
    with pytest.raises(KeyError, match=re.escape("links[1]: no parameter is named")):
        chain.process(x, automation={(1, chain[1].param_name(0).strip() + "x"): [(0, 0.5)]})


def test_progress_may_not_call_a_link(fixtures_dir):
    """While the chain holds its links, a call into one is refused, not left
    waiting for the chain's own lock; a plug-in outside the chain answers."""
    # The first link sleeps 100 us in every piece: 750 pieces of 64 frames take
    # 75 ms at the least, two progress calls or more on any machine.
    links = [fixture(fixtures_dir, "slowpieces", samplerate=48000), fixture(fixtures_dir, "delay221", samplerate=48000)]
    other = fixture(fixtures_dir, "gain", samplerate=48000)
    n = 48000
    slow = {"automation": {(0, 1): [(0, 0.0), (n, 1.0)]}, "automation_step": 64}
    seen = []
    sondrel.Chain(links).process(np.ones((2, n), "f"), progress=lambda d, t: seen.append(other.get_param(0)), **slow)
    assert len(seen) >= 2 and set(seen) == {1.0}
    with pytest.raises(RuntimeError, match=r"^VstPlugin.get_param: called from inside a call of the same plug-in$"):
        sondrel.Chain(links).process(np.ones((2, n), "f"), progress=lambda d, t: links[1].get_param(0), **slow)
    # A chain started from inside a call of one of its links is refused too.
    with pytest.raises(RuntimeError, match=r"^Chain.process: links\[0\]: called from inside a call of the same "):
        links[0].process(np.ones((2, n), "f"), automation={1: [(0, 0.0), (n, 1.0)]}, automation_step=64,
                         progress=lambda d, t: sondrel.Chain(links).process(np.ones((2, 10), "f")))
    assert links[1].get_param(0) == 1.0
