"""One plug-in type under every format: ZamCompX2 as VST3, as LV2 (by URI and by
bundle) and as VST 2 is the same DSP, so every shared method must render it
bit-identically whichever format carries it, and load errors name what is wrong."""

import pickle

import numpy as np
import pytest

import sondrel
from conftest import inherit_sanitizer

VST3 = "/usr/lib/vst3/ZamCompX2.vst3"
LV2_BUNDLE = "/usr/lib/lv2/ZamCompX2.lv2"
LV2_URI = "urn:zamaudio:ZamCompX2"
VST2 = "/usr/lib/vst/ZamCompX2-vst.so"

# what load_plugin is given, the class it answers with, the format info() names
FORMATS = {
    "vst3": (VST3, sondrel.Vst3Plugin, "VST3"),
    "lv2-uri": (LV2_URI, sondrel.Lv2Plugin, "LV2"),
    "lv2-bundle": (LV2_BUNDLE, sondrel.Lv2Plugin, "LV2"),
    "vst2": (VST2, sondrel.VstPlugin, "VST2"),
}
# Plain settings, set by the text each format's display takes: LV2 maps some
# of these logarithmically, so equal normalised values would not be equal settings.
SETTINGS = {"Threshold": "-30", "Ratio": "8", "Attack": "2", "Knee": "4", "Release": "200"}
RATE = 44100


def load(kind):
    return sondrel.load_plugin(FORMATS[kind][0])


def signal(frames=12000):
    rng = np.random.default_rng(7)
    return (rng.standard_normal((2, frames)) * 0.4).astype(np.float32)


def fed(plugin, audio):
    """The stereo audio, with a silent sidechain where the format declares one."""
    extra = plugin.num_inputs() - audio.shape[0]
    return np.vstack([audio, np.zeros((extra, audio.shape[1]), np.float32)]) if extra > 0 else audio


def render(plugin, audio, **kw):
    return plugin.process(fed(plugin, audio), samplerate=RATE, **kw)


def configured(kind):
    plugin = load(kind)
    for name, text in SETTINGS.items():
        plugin.set_param_text(name, text)
    return plugin


@pytest.fixture(scope="module")
def reference():
    """The VST 2 build's render of the settings: what every format must give."""
    return render(configured("vst2"), signal())


@pytest.mark.parametrize("kind", FORMATS)
def test_loads_as_its_class_and_renders_the_same_dsp(kind, reference):
    path, cls, word = FORMATS[kind]
    plugin = configured(kind)
    assert type(plugin) is cls and isinstance(plugin, sondrel.Plugin)
    assert plugin.info()["format"] == word and f"{word}, " in repr(plugin)
    assert plugin.num_outputs() == 2
    # set by text, the value reads back through the format's own display
    assert float(plugin.param_display("threshold").split()[0]) == -30.0
    assert plugin.parameters["Ratio"].index == plugin._param_index("ratio")
    names = [p["name"] for p in plugin.params()]
    assert names[:5] == ["Attack", "Release", "Knee", "Ratio", "Threshold"]
    out = render(plugin, signal())
    assert out.shape == reference.shape
    assert np.array_equal(out, reference)
    assert not np.array_equal(out, signal()), "the settings changed nothing"


@pytest.mark.parametrize("kind", ["vst3", "lv2-uri"])
def test_state_and_pickle_rebuild_the_settings(kind, reference):
    plugin = configured(kind)
    fresh = load(kind)
    assert not np.array_equal(render(fresh, signal()), reference)
    fresh = load(kind)
    fresh.set_state(plugin.get_state())
    assert np.array_equal(render(fresh, signal()), reference)
    copy = pickle.loads(pickle.dumps(plugin))
    assert type(copy) is type(plugin) and copy.name() == plugin.name()
    assert np.array_equal(render(copy, signal()), reference)


def test_reset_restarts_every_format():
    for kind in ("vst3", "lv2-uri"):
        plugin = configured(kind)
        first = render(plugin, signal())
        assert plugin.reset() in ("restarted", "reloaded")
        assert np.array_equal(render(plugin, signal()), first)


def test_a_chain_mixing_formats_renders_as_its_links_in_turn():
    links = [configured("vst3"), configured("lv2-uri"), configured("vst2")]
    chained = sondrel.Chain(links).process(fed(links[0], signal()), samplerate=RATE)
    audio = signal()
    for link in [configured("vst3"), configured("lv2-uri"), configured("vst2")]:
        audio = render(link, audio)
    assert np.array_equal(chained, audio)


@pytest.mark.parametrize("kind", ["vst3", "lv2-uri"])
def test_automation_and_auto_tail_through_the_format(kind):
    audio = signal(20000)
    frames = audio.shape[1]
    at_30 = load(kind).set_param_text("Threshold", "-30")
    # A curve that holds one value renders as that value set beforehand.
    held = render(load(kind), audio, automation={"Threshold": [(0, at_30), (frames, at_30)]})
    plugin = load(kind)
    plugin.set_param("Threshold", at_30)
    assert np.array_equal(held, render(plugin, audio))
    # A sweep from 0 dB down to -30 dB moves the sound, and renders again the same.
    sweep = {"Threshold": [(0, 1.0), (frames, at_30)]}
    swept = [render(load(kind), audio, automation=sweep, tail="auto") for _ in range(2)]
    assert swept[0].shape[1] >= frames and np.isfinite(swept[0]).all()
    assert np.array_equal(swept[0], swept[1])
    assert not np.array_equal(swept[0][:, :frames], held)
    assert not np.array_equal(swept[0][:, :frames], render(load(kind), audio))
    # The tail until silence, with the settings, is the VST 2 build's, to the frame.
    assert np.array_equal(render(configured(kind), audio, tail="auto"), render(configured("vst2"), audio, tail="auto"))


def test_render_batch_takes_a_vst3_plugin(monkeypatch):
    inherit_sanitizer(monkeypatch)  # worker processes inherit this environment
    plugin = configured("vst3")
    jobs = [(plugin, fed(plugin, signal()), {"samplerate": RATE})] * 2
    results = sondrel.render_batch(jobs, workers=1, isolated=False)
    reference = render(configured("vst3"), signal())
    for result in results:
        assert np.array_equal(result, reference)


@pytest.mark.parametrize(
    "call, named, reason",
    [
        (lambda: sondrel.load_plugin("/usr/lib/vst3/NoSuchPlugin.vst3"), "NoSuchPlugin.vst3",
         "VST3 module could not be loaded"),
        (lambda: sondrel.load_plugin("urn:sondrel:no-such-plug-in"), "urn:sondrel:no-such-plug-in",
         "no LV2 plug-in has the URI urn:sondrel:no-such-plug-in"),
        (lambda: sondrel.Vst3Plugin(VST3, name="NoSuchClass"), VST3,
         "VST3 module has no audio effect class of that name or class id"),
        (lambda: sondrel.Lv2Plugin(LV2_BUNDLE, uri="urn:sondrel:not-in-the-bundle"), LV2_BUNDLE,
         "holds no plug-in urn:sondrel:not-in-the-bundle"),
        (lambda: sondrel.load_plugin("/usr/lib/lv2/no-such.lv2"), "/usr/lib/lv2/no-such.lv2",
         "no LV2 bundle folder at /usr/lib/lv2/no-such.lv2"),
    ],
)
def test_load_errors_name_what_and_why(call, named, reason, capfd):
    with pytest.raises(sondrel.PluginLoadError) as caught:
        call()
    assert capfd.readouterr() == ("", ""), "the reason is raised, not printed"
    message = str(caught.value)
    assert named in message and reason in message.split(named, 1)[1], message


@pytest.mark.parametrize("cls, path, word", [(sondrel.Vst3Plugin, VST3, "VST3"), (sondrel.Lv2Plugin, LV2_URI, "LV2")])
def test_isolation_is_refused_plainly(cls, path, word):
    with pytest.raises(ValueError, match=f"isolated=True is not available for {word} plug-ins yet"):
        cls(path, isolated=True)
