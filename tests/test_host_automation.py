"""Parameters changing inside one process() call: one value a frame or
breakpoints, each value given before the piece that starts on its frame, on
the gain fixture (two gains, one a channel) and on DPF's 3BandEQ, in this
process and isolated, with the latency's shift and the errors of bad curves."""

import math
import re

import numpy as np
import pytest

import sondrel
from conftest import isolated_limits

EQ3 = "/usr/lib/vst/3BandEQ-vst.so"
EQ3_MASTER = 3  # -24..+24 dB over 0..1, which the plug-in takes as a doubling every 6 dB


def linear(points, frame):
    """A breakpoint curve's value at a frame, as the documentation says."""
    frames = [f for f, _ in points]
    if frame < frames[0]:
        return points[0][1]
    last = max(i for i, f in enumerate(frames) if f <= frame)
    if last == len(points) - 1:
        return points[-1][1]
    (a, va), (b, vb) = points[last], points[last + 1]
    return va + (vb - va) * (frame - a) / (b - a)


def piece_starts(n, step, breaks=()):
    """For each frame, the frame its piece starts on: the last multiple of step
    or breakpoint frame at or before it."""
    starts = np.arange(n) // step * step
    for f in breaks:
        starts[f:] = np.maximum(starts[f:], f)
    return starts


@pytest.fixture
def gain(fixtures_dir):
    return str(fixtures_dir / "gain.so")


@pytest.mark.parametrize("block, step", [(512, 32), (64, 48), (100, 1), (4096, 1000)])
def test_per_frame_values_land_on_the_step_their_piece_starts(gain, block, step):
    n = 5000
    p = sondrel.VstPlugin(dll=gain, samplerate=48000, block_size=block)
    left = np.linspace(0.0, 1.0, n)
    right = 0.5 + 0.4 * np.sin(np.arange(n) / 300.0)
    kwds = {} if step == 32 else {"automation_step": step}
    out = p.process(np.ones((2, n), "f"), automation={0: left, 1: list(right)}, **kwds)
    starts = piece_starts(n, step)
    np.testing.assert_array_equal(out[0], left.astype("f")[starts])
    np.testing.assert_array_equal(out[1], right.astype("f")[starts])
    # Within one step of its frame, and never ahead of it.
    assert np.all(np.abs(out[0] - left) <= step / (n - 1) + 1e-6)


@pytest.mark.parametrize("points", [
    [(0, 0.2), (1000, 0.2), (1000, 0.9), (3001, 0.4), (4000, 0.0)],   # a jump, ramps
    [(700, 0.6), (2500, 1.0)],                                        # held before the first
    [(17, 0.3), (18, 0.7), (333, 0.1), (334, 0.8), (335, 0.25)],      # breakpoints off the steps
], ids=["jump", "held", "off-step"])
def test_breakpoints_are_exact_on_their_frames(gain, points):
    n = 5000
    p = sondrel.VstPlugin(dll=gain, samplerate=48000)
    out = p.process(np.ones((2, n), "f"), automation={1: points})
    starts = piece_starts(n, 32, [f for f, _ in points])
    expected = np.array([linear(points, s) for s in starts], "f")
    np.testing.assert_allclose(out[1], expected, atol=1e-6)
    for f, _ in points:
        assert out[1][f] == pytest.approx(linear(points, f), abs=1e-6), f
        if f > 0 and f % 32:  # the frame before still had the old value
            assert out[1][f - 1] == pytest.approx(linear(points, starts[f - 1]), abs=1e-6)
    np.testing.assert_array_equal(out[0], np.ones(n, "f"))  # the other channel left alone


def test_values_follow_input_frames_through_a_latency(fixtures_dir):
    """delay221: output gain as parameter 0, 221 frames of latency. With compensate
    the plug-in gets input frame k's value as it takes frame k in, so the output
    frame k (which left it 221 frames later) shows the value of frame k + 221; the
    last value holds over the latency's frames past the input."""
    n, lat = 3000, 221
    p = sondrel.VstPlugin(dll=str(fixtures_dir / "delay221.so"), samplerate=48000)
    assert p.latency() == lat
    curve = np.linspace(0.0, 1.0, n)
    out = p.process(np.ones((2, n), "f"), automation={0: curve})
    plugin_frames = np.arange(n) + lat
    starts = np.minimum(plugin_frames // 32 * 32, n - 1)
    np.testing.assert_array_equal(out[0], curve.astype("f")[starts])
    assert out[0][-1] == 1.0


def test_isolated_plugin_gets_the_same_values(gain):
    n = 4000
    automation = {0: [(0, 0.0), (1500, 1.0), (2222, 0.25)], 1: np.linspace(1.0, 0.0, n)}
    audio = np.random.default_rng(3).uniform(-1, 1, (2, n)).astype("f")
    here = sondrel.VstPlugin(dll=gain, samplerate=48000).process(audio, automation=automation)
    there = sondrel.VstPlugin(dll=gain, samplerate=48000, isolated=True, **isolated_limits())
    np.testing.assert_array_equal(there.process(audio, automation=automation, tail=0.01)[:, :n], here)
    assert there.get_param(0) == 0.25  # the last value stays set


def test_dpf_master_follows_a_volume_ramp():
    """3BandEQ with its bands flat passes its input times the master gain."""
    n = 48000
    p = sondrel.VstPlugin(dll=EQ3, samplerate=48000)
    assert p.param_name(EQ3_MASTER) == "Master"
    tone = (0.25 * np.sin(2 * np.pi * 440 * np.arange(n) / 48000)).astype("f")
    audio = np.stack([tone, tone])
    ramp = [(0, 0.25), (n - 1, 0.75)]  # -12 dB to +12 dB
    out = p.process(audio, automation={"master": ramp})  # by its name, in any case
    starts = piece_starts(n, 32, [n - 1])
    gains = np.array([2 ** ((48 * linear(ramp, s) - 24) / 6) for s in starts])
    loud = np.abs(tone) > 0.01
    np.testing.assert_allclose(out[:, loud] / audio[:, loud], np.stack([gains[loud]] * 2), rtol=1e-3)
    assert p.param_display(EQ3_MASTER).startswith("12.0")


BAD = [
    # automation, automation_step, exception, message part
    ({0: [(5, 0.1), (3, 0.2)]}, 32, ValueError, "param 0: breakpoint 1: frame 3 comes before frame 5"),
    ({1: [(0, 1.5)]}, 32, ValueError, "param 1: value 1.5 at frame 0 is not a number within 0..1"),
    ({0: [(0, -0.1)]}, 32, ValueError, "param 0: value -0.1 at frame 0"),
    ({0: [(0, math.nan)]}, 32, ValueError, "param 0: value nan at frame 0"),
    ({1: np.r_[np.zeros(99), [math.inf]]}, 32, ValueError, "param 1: value inf at frame 99"),
    ({0: [(0, "x")]}, 32, ValueError, "param 0: value 'x' at frame 0"),
    ({0: [(-1, 0.5)]}, 32, ValueError, "param 0: breakpoint 0: frame -1 is not an int of 0 or more"),
    ({0: [(0, 0.5), 7]}, 32, ValueError, "param 0: breakpoint 1 is not a (frame, value) pair"),
    ({0: np.zeros(99)}, 32, ValueError, "param 0: a curve of one value a frame has one for each of the audio's "
                                        "100 frames (got 99)"),
    ({0: np.zeros((2, 100))}, 32, ValueError, "is one-dimensional (got 2 dimensions)"),
    ({0: []}, 32, ValueError, "param 0: the curve is empty"),
    ({2: [(0, 0.5)]}, 32, ValueError, "param 2: the plug-in has params 0..1"),
    ({0: "ramp"}, 32, TypeError, "a curve is values, one a frame, or (frame, value) breakpoints (got str)"),
    ([(0, 0.5)], 32, TypeError, "automation must be a dict {param: curve} (got list)"),
    ({1.0: [(0, 0.5)]}, 32, TypeError, "automation keys are parameter indexes or names (got float)"),
    ({0: [(0, 0.5)]}, 0, ValueError, "automation_step must be 1 to 8192 frames (got 0)"),
    ({0: [(0, 0.5)]}, 8193, ValueError, "automation_step must be 1 to 8192 frames (got 8193)"),
    (None, 32.0, ValueError, "automation_step must be 1 to 8192 frames (got 32.0)"),
]


@pytest.mark.parametrize("automation, step, error, message", BAD, ids=[m for *_, m in BAD])
def test_bad_curves_are_refused_naming_the_param(gain, automation, step, error, message):
    p = sondrel.VstPlugin(dll=gain, samplerate=48000)
    with pytest.raises(error) as caught:
        p.process(np.ones((2, 100), "f"), automation=automation, automation_step=step)
    assert str(caught.value).startswith("VstPlugin.process: ")
    assert message in str(caught.value)
    # Refused before anything ran: the gains are as loaded.
    assert (p.get_param(0), p.get_param(1)) == (1.0, 1.0)


def test_names_reach_the_parameters_their_indexes_do():
    """A name is looked up as the parameter methods look it up; an unknown one is
    the methods' KeyError, and a name with its own index is one parameter twice."""
    p, q = (sondrel.VstPlugin(dll=EQ3, samplerate=48000) for _ in range(2))
    audio = np.random.default_rng(5).uniform(-0.5, 0.5, (2, 2000)).astype("f")
    ramp = [(0, 0.2), (1999, 0.8)]
    by_index = p.process(audio, automation={EQ3_MASTER: ramp, 0: [(0, 0.3)]})
    by_name = q.process(audio, automation={"Master": ramp, q.param_name(0).upper(): [(0, 0.3)]})
    np.testing.assert_array_equal(by_name, by_index)
    assert q.get_param(0) == pytest.approx(0.3)
    with pytest.raises(KeyError, match="Mastre"):
        p.process(audio, automation={"Mastre": ramp})
    twice = f"VstPlugin.process: automation of param {EQ3_MASTER}: param {EQ3_MASTER} is automated twice"
    with pytest.raises(ValueError, match=re.escape(twice)):
        p.process(audio, automation={"Master": ramp, EQ3_MASTER: ramp})


def test_automation_goes_on_into_a_tail_rendered_until_silent(fixtures_dir):
    """echo: its output gain is parameter 0. A breakpoint inside the tail lands
    on the same frame whether the tail is rendered until silent or for a fixed
    length, and the latency's frames are counted in both."""
    n = 4800
    automation = {0: [(0, 1.0), (n + 1000, 1.0), (n + 1000, 0.5), (n + 3000, 0.1)]}
    audio = np.zeros((2, n), "f")
    # Near the end, so that the tail still sounds past the last breakpoint; its
    # fourth echo comes out around the jump.
    audio[:, n - 403:n - 303] = 0.8

    def render(tail):
        p = sondrel.VstPlugin(dll=str(fixtures_dir / "echo.so"), samplerate=48000)
        return p.process(audio, automation=automation, tail=tail)

    until_silent = render("auto")
    fixed = render(until_silent.shape[1] / 48000 - n / 48000)
    assert until_silent.shape == fixed.shape and until_silent.shape[1] > n + 3000
    np.testing.assert_array_equal(until_silent, fixed)
    # The echo 30 frames past the jump left at half the gain of the one before.
    p = sondrel.VstPlugin(dll=str(fixtures_dir / "echo.so"), samplerate=48000)
    plain = p.process(audio, tail=until_silent.shape[1] / 48000 - n / 48000)
    at = n + 1000 - 30  # output frame k left the plug-in at input frame k + 30
    assert plain[0, at] > 1e-5 and until_silent[0, at] == pytest.approx(0.5 * plain[0, at], rel=1e-5)
    assert until_silent[0, at - 1] == plain[0, at - 1]
