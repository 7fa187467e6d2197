"""A long render through an isolated plug-in makes many calls besides its
processing (notes, automation); each has the plug-in's timeout of its own,
never the sum over the render, which may be far longer than any one call."""

import math

import numpy
import pytest

import sondrel
from conftest import scaled

SLOW_CALL = 0.02  # seconds the slow_calls fixture takes over each batch of events and each parameter set
AMSYNTH = "/usr/lib/vst/amsynth_vst.so"


def notes(frames, every):
    """A short note every `every` frames, on and off in the same piece."""
    return [m for at in range(0, frames - every, every)
            for m in ((at, bytes([0x90, 60, 100])), (at + every // 2, bytes([0x80, 60, 0])))]


@pytest.mark.parametrize("what", ["notes", "automation"])
def test_the_calls_of_a_render_each_have_their_own_limit(fixtures_dir, what):
    timeout = scaled(1)
    # Three times the limit in calls of a fiftieth of a second each.
    pieces = math.ceil(3 * timeout / SLOW_CALL)
    frames = 512 * pieces
    plugin = sondrel.VstPlugin(dll=str(fixtures_dir / "faulty_slow_calls.so"), isolated=True, timeout=timeout,
                               process_timeout=scaled(10), block_size=512)
    audio = numpy.random.default_rng(3).uniform(-1, 1, (2, frames)).astype("f")
    if what == "notes":
        out = plugin.process(audio, notes(frames, 512))
    else:
        # A value a piece: the gain's other parameter ramps over the render.
        out = plugin.process(audio, automation={1: [(0, 0.0), (frames, 1.0)]}, automation_step=512)
        assert plugin.get_param(1) == pytest.approx(1 - 512 / frames, abs=1e-6)
    assert numpy.array_equal(out, 0.5 * audio)
    # And one operation still stops at its limit however many calls it makes: the
    # parameter walk of get_state (the hostile tests) is unchanged; the plug-in is well.
    assert plugin.get_param(0) == 0.5


def test_a_long_midi_render_through_a_real_synth_isolated_equals_in_process():
    # 200 s of a note in every piece, with the cutoff automated every 32 frames:
    # hundreds of thousands of calls, under a one-second limit each.
    frames = 200 * 44100
    midi = notes(frames, 512)
    automation = {"filter_cutoff": [(0, 0.1), (frames, 0.9)]}
    outs = []
    for options in ({}, {"isolated": True, "timeout": scaled(1), "process_timeout": scaled(10)}):
        plugin = sondrel.VstPlugin(dll=AMSYNTH, **options)
        outs.append(plugin.process(numpy.zeros((0, frames), "f"), midi, automation=automation))
    local, remote = outs
    assert local.shape == (2, frames) and numpy.abs(local).max() > 0.1
    assert numpy.array_equal(remote, local)
