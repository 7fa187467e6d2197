"""A plug-in's process() and a chain of that one plug-in render alike: the same
output bit for bit and, for the recorder fixture, the same calls in the same
order with the same frame counts, with automation, latency compensated or
not, tails of seconds and until silent, MIDI and tempo, in-process and
isolated. Each render gets a freshly loaded instance, so neither hears what
the other left in the plug-in."""

import os

import numpy as np
import pytest

import sondrel
from conftest import isolated_limits

LSP_LIMITER = "/usr/lib/vst/lsp-plugins/limiter-stereo.so"  # latency 220
DRAGONFLY_HALL = "/usr/lib/lxvst/DragonflyHallReverb-vst.so"  # rings for seconds
NEKOBI = "/usr/lib/vst/Nekobi-vst.so"  # a synth: no inputs, one output
RATE = 44100
FRAMES = 3 * 512 + 301  # pieces of the default block, and one cut short

NOTES = [(5, bytes([0x90, 57, 110])), (900, bytes([0x90, 64, 90])), (1400, bytes([0x80, 57, 0]))]
TEMPO = [(0, 96.0), (700, 150.0)]


def ramp(index_or_name, start, end):
    """Breakpoints from start to end over the recording."""
    return {index_or_name: [(0, start), (FRAMES - 1, end)]}


def per_frame(index_or_name):
    return {index_or_name: np.linspace(0.2, 0.9, FRAMES, dtype="f")}


# plug-in, channels in, process() keywords
CASES = {
    "recorder-midi-tempo-automation-tail-seconds": (
        "timed", 2, {"midi": NOTES, "tempo": TEMPO, "automation": ramp(0, 0.1, 0.9), "tail": 0.05}),
    "recorder-auto-tail-per-frame-automation": ("timed", 2, {"automation": per_frame(1), "tail": "auto"}),
    "latency-compensated-automated": (
        LSP_LIMITER, 2, {"automation": ramp("th", 0.3, 0.8), "compensate": True}),
    "latency-left-in-automated": (
        LSP_LIMITER, 2, {"automation": ramp("g_in", 0.8, 0.3), "compensate": False, "tail": 0.02}),
    "reverb-auto-tail-automated": (DRAGONFLY_HALL, 2, {"automation": ramp(0, 0.2, 0.7), "tail": "auto"}),
    "synth-midi-tempo-automated": (
        NEKOBI, 0, {"midi": NOTES, "tempo": 120.0, "automation": per_frame(0), "tail": 0.1}),
}


def loaded(path, isolated):
    extra = {"isolated": True, **isolated_limits()} if isolated else {}
    return sondrel.VstPlugin(dll=path, **extra)


def audio(channels, frames=FRAMES):
    if channels == 0:
        return None
    return (np.random.default_rng(7).standard_normal((channels, frames)) * 0.4).astype("f")


def rendered(path, channels, keywords, isolated, chain, recording, frames=FRAMES):
    """The output of one render through a new instance, and the recorder's lines it wrote."""
    return rendered_by(loaded(path, isolated), channels, keywords, chain, recording, frames)


def rendered_by(plugin, channels, keywords, chain, recording, frames=FRAMES):
    recording.skip_past()
    kw = dict(keywords)
    if channels == 0:
        kw["frames"] = frames
    if chain:
        kw["automation"] = {(0, key): curve for key, curve in kw.get("automation", {}).items()}
        out = sondrel.Chain([plugin]).process(audio(channels, frames), **kw)
    else:
        out = plugin.process(audio(channels, frames), **kw)
    return out, recording.lines()


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
@pytest.mark.parametrize("case", CASES)
def test_process_is_a_chain_of_one(fixtures_dir, recording, case, isolated):
    name, channels, keywords = CASES[case]
    path = str(fixtures_dir / f"{name}.so") if "/" not in name else name
    alone, alone_calls = rendered(path, channels, keywords, isolated, False, recording)
    linked, linked_calls = rendered(path, channels, keywords, isolated, True, recording)
    assert alone.shape == linked.shape
    assert alone.shape[1] >= FRAMES
    assert np.any(alone != 0)
    assert alone.tobytes() == linked.tobytes()
    assert alone_calls == linked_calls
    if name == "timed":
        # The recorder saw the render: its pieces and, when given, the notes and tempo.
        assert sum(line.startswith("replacing ") for line in alone_calls) > FRAMES // 512
        assert any(line.startswith("setParameter ") for line in alone_calls)
        if "midi" in keywords:
            assert sum(line.startswith("event ") for line in alone_calls) == len(NOTES)


def job_areas():
    """The shared areas of this process's isolated plug-ins, descriptor -> size:
    one whose render ran as a job has grown its area to the job's."""
    sizes = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:sondrel-vst-host"):
                sizes[int(fd)] = os.fstat(int(fd)).st_size
        except OSError:
            continue
    return sizes


JOB_AREA = 1 << 20  # what a job's area grows to


def isolated_render(path, channels, keywords, chain, recording, frames=FRAMES, **options):
    """The output of a render through a new isolated instance, the recorder's
    lines it wrote, and whether its area grew to a job's."""
    before = job_areas()
    plugin = sondrel.VstPlugin(dll=path, isolated=True, **isolated_limits(), **options)
    out, lines = rendered_by(plugin, channels, keywords, chain, recording, frames)
    mine = [size for fd, size in job_areas().items() if fd not in before]
    assert len(mine) == 1
    return out, lines, mine[0] >= JOB_AREA


# The cases above, and a render of many spans with a long curve a frame, which its job carries.
SPANS = 300000
JOB_CASES = {**{case: (*CASES[case], FRAMES) for case in CASES},
             "recorder-spans-curve-a-frame": ("timed", 2, {"automation": {0: np.linspace(0.1, 0.9, SPANS, dtype="f")},
                                                           "tail": "auto"}, SPANS)}


@pytest.mark.parametrize("chain", [False, True], ids=["process", "chain"])
@pytest.mark.parametrize("case", JOB_CASES)
def test_an_isolated_render_runs_as_a_job_and_is_the_in_process_one(fixtures_dir, recording, case, chain):
    name, channels, keywords, frames = JOB_CASES[case]
    path = str(fixtures_dir / f"{name}.so") if "/" not in name else name
    local, local_calls = rendered(path, channels, keywords, False, chain, recording, frames)
    remote, remote_calls, job = isolated_render(path, channels, keywords, chain, recording, frames)
    assert job
    assert remote.tobytes() == local.tobytes() and remote.shape == local.shape
    assert remote_calls == local_calls


# A job that cannot go, so the render goes piece by piece: a curve a frame
# larger than a job's data may be (4 MiB), never sent, so the area never grows
# to a job's. (A host process whose memory limit is too small for a span also
# refuses its job, but a limit that close to what the process holds leaves the
# sanitizer leg's runtime short of its own memory.)
LONG = (4 << 20) // 4 + 44100


@pytest.mark.parametrize("chain", [False, True], ids=["process", "chain"])
def test_an_isolated_render_whose_job_cannot_go_goes_piece_by_piece(fixtures_dir, recording, chain):
    keywords = {"automation": {0: np.linspace(0.1, 0.9, LONG, dtype="f")}, "automation_step": 512, "tail": 0.1}
    path = str(fixtures_dir / "timed.so")
    local, local_calls = rendered(path, 2, keywords, False, chain, recording, LONG)
    remote, remote_calls, job = isolated_render(path, 2, keywords, chain, recording, LONG)
    assert not job
    assert remote.tobytes() == local.tobytes() and remote.shape == local.shape
    assert remote_calls == local_calls and len(local_calls) > LONG // 512
