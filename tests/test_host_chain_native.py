"""sondrel.Chain: plug-ins rendered one after the other natively. Its output is
what the same plug-ins give run one by one through process() (bit for bit),
for real plug-ins from the distribution and our fixtures, mono and stereo links
mixed, with latency and tails, in-process and isolated links mixed; its
channel rule, MIDI to the first link, an isolated link that crashes, its
errors, its sequence and pickling form, and its locks."""

import gc
import pickle
import threading
import time

import numpy as np
import pytest

import sondrel
from conftest import isolated_limits, scaled
from test_host_isolated import nothing_left_behind  # noqa: F401 (a fixture)
from tracebacks import innermost_entry

ZAM_EQ2 = "/usr/lib/vst/ZamEQ2-vst.so"  # 1 in, 1 out
ZAMAXIMX2 = "/usr/lib/vst/ZaMaximX2-vst.so"  # 2 in, 2 out, latency 480
DPF_BITCRUSH = "/usr/lib/vst/MaBitcrush-vst.so"  # 1 in, 2 out
DPF_3BANDEQ = "/usr/lib/vst/3BandEQ-vst.so"  # 2 in, 2 out
DPF_NEKOBI = "/usr/lib/vst/Nekobi-vst.so"  # a synth: no inputs, 1 out
LSP_LIMITER_MONO = "/usr/lib/vst/lsp-plugins/limiter-mono.so"  # latency 220
LSP_LIMITER = "/usr/lib/vst/lsp-plugins/limiter-stereo.so"
DRAGONFLY_HALL = "/usr/lib/lxvst/DragonflyHallReverb-vst.so"
RATE = 44100


def noise(channels, frames, seed=1):
    return (np.random.default_rng(seed).standard_normal((channels, frames)) * 0.3).astype("f")


def fed(y, plugin):
    """y as the chain hands it to plugin: a single channel to every input,
    channels past its inputs dropped (process() silences inputs past those given)."""
    if y.shape[0] == 1:
        return np.repeat(y, plugin.num_inputs(), axis=0)
    return y[:plugin.num_inputs()]


def one_by_one(plugins, audio, midi=None, compensate=True, tail=0.0):
    """The chain's output as each plug-in's own process() gives it, in turn: the
    first gets the MIDI and the tail seconds; with tail='auto' each renders its own."""
    y = plugins[0].process(audio, midi, compensate=compensate, tail=tail)
    for p in plugins[1:]:
        y = p.process(fed(y, p), compensate=compensate, tail="auto" if tail == "auto" else 0.0)
    return y


def paths(fixtures_dir, dravelin_path, names):
    where = {"dravelin": str(dravelin_path), "delay221": str(fixtures_dir / "delay221.so"),
             "echo": str(fixtures_dir / "echo.so"), "far_echo_told": str(fixtures_dir / "far_echo_told.so")}
    return [where.get(n, n) for n in names]


# links, keywords of each link (block size), input channels, process() keywords
CASES = {
    "zam-dpf-lsp-dravelin-mixed": (
        [ZAM_EQ2, "dravelin", LSP_LIMITER_MONO, DPF_BITCRUSH, ZAMAXIMX2, DPF_3BANDEQ], None, 1, {}),
    "stereo-in-latency-no-compensation": (
        [DPF_3BANDEQ, ZAMAXIMX2, LSP_LIMITER_MONO, "dravelin"], None, 2, {"compensate": False}),
    "tail-seconds-through-latencies": (
        ["echo", LSP_LIMITER, "delay221", ZAM_EQ2, DPF_BITCRUSH], None, 2, {"tail": 0.4}),
    "auto-tails-of-every-link": (
        [DRAGONFLY_HALL, "echo", LSP_LIMITER, "delay221"], None, 2, {"tail": "auto"}),
    # Silence between echoes is held back, then handed on when the next one comes.
    "auto-tails-across-long-gaps": (["far_echo_told", "delay221", "far_echo_told"], None, 2, {"tail": "auto"}),
    # Pieces of unequal sizes: what a link gives waits for the next link's piece.
    "own-block-sizes": (
        [DRAGONFLY_HALL, "echo", LSP_LIMITER_MONO, ZAMAXIMX2, "dravelin"], [300, 1000, 64, 777, 4096], 2,
        {"tail": 0.3}),
}


# Which links run in a host process of their own (by index), and the frames:
# an isolated link renders in spans of 65536 frames of stereo, so a longer
# recording takes several, handed on between them as pieces are.
ISOLATIONS = {
    "in-process": (lambda i: False, RATE // 2 + 77),
    "isolated-mixed": (lambda i: i % 2 == 1, RATE // 2 + 77),
    "isolated-spans": (lambda i: i % 2 == 0, 2 * 65536 + 777),
}


@pytest.mark.parametrize("isolation", ISOLATIONS)
@pytest.mark.parametrize("case", CASES)
def test_a_chain_gives_what_its_links_give_one_by_one(fixtures_dir, dravelin_path, case, isolation):
    isolate, frames = ISOLATIONS[isolation]
    names, blocks, channels, kwargs = CASES[case]
    files = paths(fixtures_dir, dravelin_path, names)
    blocks = blocks or [None] * len(files)

    def load(i, isolated):
        own = {"block_size": blocks[i]} if blocks[i] else {}
        if isolated:
            own.update(isolated=True, **isolated_limits())
        return sondrel.VstPlugin(dll=files[i], **own)

    # Links in a host process of their own; the reference runs in-process.
    links = [load(i, isolate(i)) for i in range(len(files))]
    alone = [load(i, False) for i in range(len(files))]
    x = noise(channels, frames)
    out = sondrel.Chain(links).process(x, **kwargs)
    want = one_by_one(alone, x, **kwargs)
    assert out.dtype == np.float32 and out.shape == want.shape
    assert np.array_equal(out, want)
    assert np.abs(out).max() > 0.01
    # The next call goes on from where the links are, as process() does.
    again, more = sondrel.Chain(links).process(x, **kwargs), one_by_one(alone, x, **kwargs)
    assert np.array_equal(again, more)


def test_latency_is_summed_over_the_chain(fixtures_dir):
    x = np.zeros((2, 4000), "f")
    x[:, 1000] = 1.0
    chain = sondrel.Chain([sondrel.VstPlugin(dll=str(fixtures_dir / "delay221.so")) for _ in range(3)])
    # Aligned: the impulse stays on its frame; without compensation it comes 3 x 221 frames late.
    assert np.flatnonzero(chain.process(x)[0]).tolist() == [1000]
    assert np.flatnonzero(chain.process(x, compensate=False)[0]).tolist() == [1000 + 3 * 221]


def test_one_link_is_its_plugins_process_with_an_auto_tail():
    x = noise(2, RATE // 4)
    alone = sondrel.VstPlugin(dll=DRAGONFLY_HALL).process(x, tail="auto")
    chained = sondrel.Chain([sondrel.VstPlugin(dll=DRAGONFLY_HALL)]).process(x, tail="auto")
    assert chained.shape[1] > x.shape[1] + RATE and np.array_equal(chained, alone)


# ---- the channel rule, with the recorder fixtures: output c carries input c scaled by 1/2^(c+1)

def x4():
    return np.arange(1, 4 * 8 + 1, dtype="f").reshape(4, 8)


WIRING = {
    # a single output feeds every input
    "mono-to-stereo": (["mono", "recorder"], lambda x: x[:1], lambda x: [x[0] / 4, x[0] / 8]),
    # outputs past the inputs are dropped
    "stereo-to-mono": (["recorder", "mono"], lambda x: x[:2], lambda x: [x[0] / 4]),
    # inputs past the outputs get silence (wide's outputs past its 4 inputs carry its last)
    "stereo-to-four": (["recorder", "wide"], lambda x: x[:2], lambda x: [x[0] / 4, x[1] / 16, 0, 0, 0, 0]),
    "six-to-stereo": (["wide", "recorder"], lambda x: x, lambda x: [x[0] / 4, x[1] / 16]),
    # the recording feeds the first link by the same rule: one channel feeds every input
    "mono-recording": (["recorder", "recorder"], lambda x: x[0], lambda x: [x[0] / 4, x[0] / 16]),
}


@pytest.mark.parametrize("case", WIRING)
def test_channels_are_matched_link_to_link(fixtures_dir, recording, case):
    names, given, expected = WIRING[case]
    chain = sondrel.Chain([sondrel.VstPlugin(dll=str(fixtures_dir / f"{n}.so")) for n in names])
    out = chain.process(given(x4()))
    want = np.array([np.broadcast_to(np.asarray(row, "f"), (8,)) for row in expected(x4())], "f")
    assert np.array_equal(out, want)


@pytest.mark.parametrize("midi, seconds", [
    ([(10, b"\x90\x3c\x64"), (600, b"\xf0\x7d\x01\xf7"), (1500, b"\x80\x3c\x00")], False),
    ([(10 / RATE, b"\x90\x3c\x64"), (600 / RATE, b"\xf0\x7d\x01\xf7"), (1500 / RATE, b"\x80\x3c\x00")], True),
], ids=["frames", "seconds"])
def test_midi_goes_to_the_first_link(tmp_path, monkeypatch, fixtures_dir, midi, seconds):
    logs = []
    plugins = []
    for i in range(2):
        logs.append(tmp_path / f"recorder{i}.log")
        monkeypatch.setenv("SONDREL_RECORDER_LOG", str(logs[-1]))
        plugins.append(sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so")))
    sondrel.Chain(plugins).process(np.zeros((2, 2000), "f"), midi, midi_seconds=seconds)
    held = [[int(line.split("held_events=")[1]) for line in log.read_text().splitlines()
             if line.startswith("replacing ")] for log in logs]
    # Pieces of 512: the note on, the SysEx message and the note off each in their own.
    assert held == [[1, 1, 1, 0], [0, 0, 0, 0]]


def test_a_synth_first_plays_its_notes_through_the_chain():
    notes = [(0, b"\x90\x40\x70"), (RATE // 4, b"\x80\x40\x00")]
    silent = np.zeros((0, RATE // 2), "f")
    out = sondrel.Chain([sondrel.VstPlugin(dll=DPF_NEKOBI), sondrel.VstPlugin(dll=LSP_LIMITER)]).process(silent, notes)
    want = one_by_one([sondrel.VstPlugin(dll=DPF_NEKOBI), sondrel.VstPlugin(dll=LSP_LIMITER)], silent, notes)
    assert np.abs(out).max() > 0.01 and np.array_equal(out, want)
    # Behind another link it hears none.
    behind = sondrel.Chain([sondrel.VstPlugin(dll=LSP_LIMITER), sondrel.VstPlugin(dll=DPF_NEKOBI)])
    assert not behind.process(np.zeros((2, RATE // 2), "f"), notes).any()


# ---- an isolated link that crashes

def test_an_isolated_link_that_crashes_raises_and_leaves_the_others_usable(fixtures_dir, dravelin_path,
                                                                           nothing_left_behind):  # noqa: F811
    good = sondrel.VstPlugin(dll=str(fixtures_dir / "faulty_none.so"), isolated=True, **isolated_limits())
    bad = sondrel.VstPlugin(dll=str(fixtures_dir / "faulty_process_segv.so"), isolated=True, **isolated_limits())
    local = sondrel.VstPlugin(dll=str(dravelin_path))
    chain = sondrel.Chain([good, bad, local])
    x = noise(2, 3000)
    with pytest.raises(Exception) as e:
        chain.process(x)
    assert type(e.value) is sondrel.PluginCrashedError
    assert str(e.value) == "Chain.process: links[1]: the plug-in process ended (signal 11, SIGSEGV)"
    assert innermost_entry(e).name == "sondrel.Chain.process"
    # The crashed plug-in is gone, as after its own call crashed; the others play on.
    with pytest.raises(Exception, match=r"^VstPlugin.num_inputs: no plug-in loaded$"):
        bad.num_inputs()
    fresh = sondrel.VstPlugin(dll=str(fixtures_dir / "faulty_none.so"))
    assert np.array_equal(good.process(x), fresh.process(x))
    assert sondrel.Chain([good, local]).process(x).shape == (2, 3000)
    with pytest.raises(Exception, match=r"^Chain.process: links\[1\]: no plug-in loaded$"):
        chain.process(x)
    del good, bad, local, chain, fresh


class Silence:
    def _grabdata(self, leng):
        return np.zeros(leng, "f")


def test_notes_a_failed_render_left_undelivered_are_forgotten(tmp_path, monkeypatch, fixtures_dir):
    monkeypatch.setenv("SONDREL_RECORDER_LOG", str(tmp_path / "recorder.log"))
    first = sondrel.VstPlugin(dll=str(fixtures_dir / "recorder.so"))
    bad = sondrel.VstPlugin(dll=str(fixtures_dir / "faulty_process_segv.so"), isolated=True, **isolated_limits())
    # The second link, isolated, runs in spans: it fails on its first, which
    # starts when the first link has filled the room of one (some 65536
    # frames), before that link reached the note off.
    frames = 400000
    with pytest.raises(Exception, match="the plug-in process ended"):
        sondrel.Chain([first, bad]).process(np.zeros((2, frames), "f"), [(10, b"\x90\x3c\x64"),
                                                                           (frames - 500, b"\x80\x3c\x00")])
    first.setinput(Silence())
    first._grabdata(2000)
    held = [int(line.split("held_events=")[1]) for line in (tmp_path / "recorder.log").read_text().splitlines()
            if line.startswith("replacing ")]
    assert held[0] == 1 and sum(held) == 1 and len(held) < frames // 512


# ---- errors

def test_construction_errors(fixtures_dir, dravelin_path, capfd):
    p = sondrel.VstPlugin(dll=str(dravelin_path))
    nothing = sondrel.VstPlugin(dll=str(fixtures_dir / "absent.so"))
    capfd.readouterr()  # the constructor's printed load message
    cases = [
        ([], ValueError, "Chain: a chain needs at least one plug-in"),
        ([p, "x"], TypeError, "Chain: links[1] is a str, not a VstPlugin"),
        (42, TypeError, "'int' object is not iterable"),
        ([p, sondrel.AudioLoop()], TypeError, "Chain: links[1] is a sondrel.AudioLoop, not a VstPlugin"),
        ([sondrel.VstPlugin(dll=str(dravelin_path)), p, p], ValueError,
         "Chain: links[2] is links[1] again; a plug-in can be one link only"),
        ([p, nothing], ValueError, "Chain: links[1] has no plug-in loaded"),
    ]
    for links, kind, text in cases:
        with pytest.raises(kind) as e:
            sondrel.Chain(links)
        assert str(e.value) == text, links
    with pytest.raises(TypeError):
        sondrel.Chain()


def test_process_errors(fixtures_dir, dravelin_path, capfd):
    mono = sondrel.VstPlugin(dll=ZAM_EQ2)
    stereo = sondrel.VstPlugin(dll=str(dravelin_path))
    fast = sondrel.VstPlugin(dll=str(dravelin_path), samplerate=48000)
    closed = sondrel.VstPlugin(dll=str(dravelin_path))
    closing = sondrel.Chain([stereo, closed])
    closed.__init__(dll=str(fixtures_dir / "absent.so"))  # loads nothing: the link has no plug-in now
    capfd.readouterr()
    chain = sondrel.Chain([mono, stereo])
    cases = [
        (chain, (noise(2, 100),), {}, ValueError, "Chain.process: audio has 2 channels, the first plug-in takes 1"),
        (chain, (noise(1, 100).T.copy(),), {}, ValueError,
         "Chain.process: audio of shape (100, 1) is (frames, channels); the plug-in takes 1 channels as "
         "(channels, frames): pass audio.T"),
        (chain, (noise(1, 100),), {"tail": -1}, ValueError,
         "Chain.process: tail must be 0 to 60 seconds or 'auto' (got -1)"),
        (chain, (noise(1, 100), [(100, b"\x90\x3c\x64")]), {}, ValueError,
         "Chain.process: MIDI event 0: frame 100 is outside 0..99"),
        (chain, (noise(1, 100), 5), {}, TypeError, "Chain.process: midi must be a sequence of (frame, bytes) pairs"),
        (chain, (np.zeros(100, complex),), {}, TypeError,
         "Chain.process: audio must be a real float or integer array, not complex128"),
        (sondrel.Chain([stereo, fast]), (noise(2, 100),), {}, ValueError,
         "Chain.process: links[1] runs at 48000 Hz, links[0] at 44100 Hz"),
        (closing, (noise(2, 100),), {}, Exception, "Chain.process: links[1]: no plug-in loaded"),
        (sondrel.Chain.__new__(sondrel.Chain), (noise(2, 100),), {}, ValueError,
         "Chain.process: the chain has no links"),
    ]
    for target, args, kwargs, kind, text in cases:
        with pytest.raises(kind) as e:
            target.process(*args, **kwargs)
        assert type(e.value) is kind and str(e.value) == text
        assert innermost_entry(e).name == "sondrel.Chain.process"


# ---- a sequence of its links, pickled as them

class Reloadable(sondrel.VstPlugin):
    """A plug-in that pickles as its file, loaded again."""

    def __reduce__(self):
        return Reloadable, (self.name(),)


def test_links_length_items_and_reduce(dravelin_path):
    plugins = [sondrel.VstPlugin(dll=str(dravelin_path)), sondrel.VstPlugin(dll=ZAM_EQ2)]
    chain = sondrel.Chain(iter(plugins))
    assert chain.links == tuple(plugins) and type(chain.links) is tuple
    assert len(chain) == 2 and chain[0] is plugins[0] and chain[-1] is plugins[1]
    assert chain[::-1] == tuple(reversed(plugins)) and list(chain) == plugins
    with pytest.raises(IndexError):
        chain[2]
    with pytest.raises(AttributeError):
        chain.links = ()
    cls, args = chain.__reduce__()
    assert cls is sondrel.Chain and args == (plugins,)
    assert cls(*args).links == chain.links


def test_a_chain_pickles_when_its_plugins_do(dravelin_path):
    x = noise(2, 3000)
    chain = sondrel.Chain([Reloadable(str(dravelin_path)), Reloadable(DPF_3BANDEQ)])
    copy = pickle.loads(pickle.dumps(chain))
    assert type(copy) is sondrel.Chain and [type(p) for p in copy] == [Reloadable, Reloadable]
    assert [p.name() for p in copy] == [str(dravelin_path), DPF_3BANDEQ]
    assert np.array_equal(copy.process(x), chain.process(x))


def test_a_chain_keeps_its_plugins(dravelin_path):
    x = noise(2, 2000)
    chain = sondrel.Chain([sondrel.VstPlugin(dll=str(dravelin_path)), sondrel.VstPlugin(dll=DPF_3BANDEQ)])
    gc.collect()
    want = one_by_one([sondrel.VstPlugin(dll=str(dravelin_path)), sondrel.VstPlugin(dll=DPF_3BANDEQ)], x)
    assert np.array_equal(chain.process(x), want)


# ---- locks and the interpreter lock

def test_chains_sharing_plugins_in_opposite_orders_run_side_by_side(dravelin_path):
    a, b = sondrel.VstPlugin(dll=str(dravelin_path)), sondrel.VstPlugin(dll=DPF_3BANDEQ)
    chains = [sondrel.Chain([a, b]), sondrel.Chain([b, a])]
    x = noise(2, 4096)
    done = []

    def run(chain):
        for _ in range(30):
            chain.process(x)
        done.append(chain)

    threads = [threading.Thread(target=run, args=(c,)) for c in chains]
    for t in threads:
        t.start()
    for t in threads:
        t.join(scaled(120))
    assert len(done) == 2


def test_other_threads_run_while_a_chain_renders(fixtures_dir, dravelin_path):
    # The slow fixture takes 6 s over a block, in its host process.
    slow = sondrel.VstPlugin(dll=str(fixtures_dir / "faulty_slow_process.so"), isolated=True, timeout=scaled(10),
                             process_timeout=scaled(60))
    chain = sondrel.Chain([sondrel.VstPlugin(dll=str(dravelin_path)), slow])
    x = noise(2, 512)
    other = sondrel.VstPlugin(dll=ZAM_EQ2)
    times = {}

    def render():
        times["start"] = time.perf_counter()
        times["out"] = chain.process(x)
        times["end"] = time.perf_counter()

    thread = threading.Thread(target=render)
    thread.start()
    while "start" not in times:
        time.sleep(0.001)
    other.get_param(0)  # another plug-in's call, which needs the interpreter lock
    times["seen"] = time.perf_counter()
    thread.join()
    assert times["start"] < times["seen"] < times["end"]
    assert times["out"].shape == (2, 512)
