"""A plug-in that reads like Python: called as process() is, its repr, info()
and program(), its parameters as a mapping, and Chain as a mutable sequence of
its links that is called as its process() is. Real plug-ins from Debian and
Dravelin, in-process and isolated."""

import numpy
import pytest

import sondrel
from conftest import isolated_limits

EQ = "/usr/lib/vst/3BandEQ-vst.so"       # 2 in, 2 out, six parameters
ZAM_EQ = "/usr/lib/vst/ZamEQ2-vst.so"    # 1 in, 1 out
KARS = "/usr/lib/vst/Kars-vst.so"        # a synth: no inputs
COMP = "/usr/lib/vst/ZamCompX2-vst.so"   # a threshold shown in dB


def noise(channels, frames, seed=0):
    return numpy.random.default_rng(seed).uniform(-0.5, 0.5, (channels, frames)).astype("f")


def load(path, isolated):
    return sondrel.VstPlugin(dll=str(path), isolated=isolated, **(isolated_limits() if isolated else {}))


# ---- what a plug-in says of itself


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
@pytest.mark.parametrize("path", [EQ, ZAM_EQ, KARS])
def test_info_is_what_the_scanner_reports_and_repr_says_it(path, isolated):
    plugin = load(path, isolated)
    info = plugin.info()
    scanned = sondrel.scan([path], jobs=1, timeout=isolated_limits()["timeout"])[0]
    assert scanned["verdict"] == "loaded"
    for key in ("name", "vendor", "version", "unique_id", "unique_id_text", "category", "category_name"):
        assert info[key] == scanned[key], key
    assert info["name"] and info["vendor"]
    assert (info["format"], info["path"]) == ("VST2", plugin.name())
    assert repr(plugin) == (f"<VstPlugin {info['name']!r} by {info['vendor']!r}: VST2, "
                            f"{plugin.num_inputs()} in, {plugin.num_outputs()} out>")


def test_repr_of_a_plugin_without_a_name_names_its_file(dravelin_path):
    plugin = sondrel.VstPlugin(dll=str(dravelin_path))
    assert plugin.info()["name"] == ""
    assert repr(plugin) == f"<VstPlugin {str(dravelin_path)!r}: VST2, 2 in, 2 out>"


def test_repr_of_a_plugin_not_loaded_names_its_file(capfd):
    plugin = sondrel.VstPlugin(dll="/nonexistent/none.so")
    assert repr(plugin) == "<VstPlugin '/nonexistent/none.so': no plug-in loaded>"
    with pytest.raises(Exception, match=r"^VstPlugin.info: no plug-in loaded \("):
        plugin.info()


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
def test_program_is_the_one_selected(dravelin_path, isolated):
    plugin = load(dravelin_path, isolated)
    assert plugin.program() == 0
    for number in (3, plugin.num_programs() - 1, 1):
        plugin.set_program(number)
        assert plugin.program() == number


# ---- called as process()

CALLS = [
    ((), {}),
    ((), {"compensate": False, "tail": 0.05}),
    ((), {"samplerate": None, "tail": 0.02}),  # None, the default, is process()'s own
    ((48000,), {}),
    ((), {"samplerate": 22050, "tail": 0.02}),
]


@pytest.mark.parametrize("args, kwargs", CALLS, ids=[str(k) for _, k in CALLS])
def test_a_plugin_called_gives_what_process_gives(args, kwargs):
    x = noise(2, 3000)
    called = sondrel.VstPlugin(dll=EQ)
    called.set_param("Low", 0.9)
    same = sondrel.VstPlugin(dll=EQ)
    same.set_param("Low", 0.9)
    told = dict(kwargs, **({"samplerate": args[0]} if args else {}))
    expected = same.process(x, **{k: v for k, v in told.items() if v is not None})
    out = called(x, *args, **kwargs)
    assert out.shape == expected.shape and numpy.array_equal(out, expected)


@pytest.mark.parametrize("args, kwargs, message", [
    ((48000, 1), {}, "VstPlugin() takes audio and samplerate by position (3 given)"),
    ((48000,), {"samplerate": 48000}, "VstPlugin() got multiple values for argument 'samplerate'"),
])
def test_a_call_with_arguments_process_cannot_take_is_refused(args, kwargs, message):
    plugin = sondrel.VstPlugin(dll=EQ)
    audio = (noise(2, 64),) if args or kwargs else ()
    with pytest.raises(TypeError) as e:
        plugin(*audio, *args, **kwargs)
    assert str(e.value) == message


def test_an_instrument_called_without_audio_renders_its_notes():
    notes = [(0, bytes([0x90, 60, 100])), (2000, bytes([0x80, 60, 0]))]
    out = sondrel.VstPlugin(dll=KARS)(midi=notes, frames=4000)  # plucks a noise burst: no two alike
    assert out.shape == (1, 4000) and numpy.abs(out[:, :2000]).max() > 0.01


def test_a_subclass_is_called_through_its_own_process():
    class Doubled(sondrel.VstPlugin):
        def process(self, audio, **kw):
            return 2 * super().process(audio, **kw)

    x = noise(2, 512)
    assert numpy.array_equal(Doubled(dll=EQ)(x), 2 * sondrel.VstPlugin(dll=EQ).process(x))


# ---- the parameters mapping, on Dravelin (two parameters named "LFO to", labelled "Freq." and "Depth")


def keys_by_hand(plugin):
    names = [plugin.param_name(i).strip() for i in range(plugin.num_params())]
    labels = [plugin.param_label(i).strip() for i in range(plugin.num_params())]
    return [n if [m.casefold() for m in names].count(n.casefold()) == 1 else f"{n} {label}"
            for n, label in zip(names, labels)]


def test_iteration_gives_every_parameter_in_order(dravelin_path):
    plugin = sondrel.VstPlugin(dll=str(dravelin_path))
    params = plugin.parameters
    keys = keys_by_hand(plugin)
    assert "LFO to Freq." in keys and "LFO to Depth" in keys  # the shared name told apart
    assert list(params) == keys and len(params) == plugin.num_params()
    assert [p.index for p in params.values()] == list(range(plugin.num_params()))
    assert [(k, p.index) for k, p in params.items()] == list(zip(keys, range(plugin.num_params())))
    for p in params.values():
        assert p.name == plugin.param_name(p.index).strip()
        assert p.display == plugin.param_display(p.index).strip()
        assert p.units == plugin.param_label(p.index).strip()
        assert p.text == f"{p.display} {p.units}".strip()
        assert p.value == plugin.get_param(p.index) and p.range == (0.0, 1.0)


# key, the index it finds (None: KeyError)
LOOKUPS = [
    ("Frequency", 0), ("depth", 1), ("LFO to Freq.", 5), ("lfo to depth", 6), (7, 7), (0, 0),
    ("LFO to", None), ("Volume", None), (8, None), (-1, None), (True, None), (1.0, None), (b"Depth", None),
]


@pytest.mark.parametrize("key, index", LOOKUPS, ids=[repr(k) for k, _ in LOOKUPS])
def test_a_key_finds_its_parameter_or_none(dravelin_path, key, index):
    plugin = sondrel.VstPlugin(dll=str(dravelin_path))
    params = plugin.parameters
    if index is None:
        with pytest.raises(KeyError):
            params[key]
        assert key not in params and params.get(key) is None
    else:
        assert params[key].index == index and key in params
        assert params[key].name == plugin.param_name(index).strip()


# what is set, through which attribute, and what the plug-in then tells
SETTINGS = [
    ("value", "Depth", 0.25, lambda plugin: plugin.get_param("Depth") == pytest.approx(0.25)),
    ("value", "LFO to Depth", 0.5, lambda plugin: plugin.get_param(6) == pytest.approx(0.5) != plugin.get_param(5)),
    ("text", "Depth", "50.00%", lambda plugin: plugin.param_display("Depth").strip() == "50.00%"),
]


@pytest.mark.parametrize("attribute, key, given, holds", SETTINGS, ids=[f"{s[0]}-{s[1]}" for s in SETTINGS])
def test_an_item_sets_its_parameter(dravelin_path, attribute, key, given, holds):
    plugin = sondrel.VstPlugin(dll=str(dravelin_path))
    plugin.set_param(5, 0.0)
    setattr(plugin.parameters[key], attribute, given)
    assert holds(plugin)


def test_text_in_the_units_the_display_shows_sets_a_compressors_threshold():
    comp = sondrel.VstPlugin(dll=COMP)
    threshold = comp.parameters["Threshold"]
    threshold.text = "-24 dB"
    assert float(threshold.display) == -24 and threshold.units == "dB"
    assert threshold.value == comp.get_param("Threshold")


def test_a_value_the_plugin_refuses_is_refused_as_set_param_refuses_it(dravelin_path):
    plugin = sondrel.VstPlugin(dll=str(dravelin_path))
    item = plugin.parameters["Depth"]
    for value in ("loud", None):
        with pytest.raises(TypeError):
            item.value = value
    with pytest.raises(ValueError):
        item.text = "no such text"


def test_an_isolated_plugins_mapping_reads_the_same(dravelin_path):
    local = sondrel.VstPlugin(dll=str(dravelin_path))
    far = load(dravelin_path, True)
    assert list(far.parameters) == list(local.parameters)
    assert [p.text for p in far.parameters.values()] == [p.text for p in local.parameters.values()]
    far.parameters["LFO to Depth"].value = 0.75
    assert far.get_param(6) == pytest.approx(0.75)


# ---- Chain as a mutable sequence, mirrored by a list of the same plug-ins


@pytest.fixture
def plugins(dravelin_path):
    return [sondrel.VstPlugin(dll=p) for p in (EQ, ZAM_EQ, str(dravelin_path), EQ)]


# each edit, applied alike to a chain of plugins[:2] and to a list of them
EDITS = {
    "append": lambda s, p: s.append(p[2]),
    "insert at 0": lambda s, p: s.insert(0, p[2]),
    "insert past the end": lambda s, p: s.insert(10, p[2]),
    "insert before the last": lambda s, p: s.insert(-1, p[3]),
    "pop": lambda s, p: s.pop(),
    "pop 0": lambda s, p: s.pop(0),
    "remove": lambda s, p: s.remove(p[1]),
    "set item": lambda s, p: s.__setitem__(0, p[2]),
    "set item -1": lambda s, p: s.__setitem__(-1, p[3]),
    "set slice": lambda s, p: s.__setitem__(slice(0, 1), [p[2], p[3]]),
    "del item": lambda s, p: s.__delitem__(1),
    "del slice": lambda s, p: s.__delitem__(slice(1, None)),
}


@pytest.mark.parametrize("edit", EDITS.values(), ids=list(EDITS))
def test_an_edit_changes_the_links_as_a_list_changes(plugins, edit):
    chain, mirror = sondrel.Chain(plugins[:2]), list(plugins[:2])
    assert edit(chain, plugins) is edit(mirror, plugins)  # the same plug-in popped, or None
    assert chain.links == tuple(mirror) and len(chain) == len(mirror)
    assert list(chain) == mirror


# each refused edit, its error and message
REFUSED = {
    "append a link again": (lambda s, p: s.append(p[0]), ValueError,
                            "Chain: links[2] is links[0] again; a plug-in can be one link only"),
    "set a link twice": (lambda s, p: s.__setitem__(1, p[0]), ValueError,
                         "Chain: links[1] is links[0] again; a plug-in can be one link only"),
    "insert no plug-in": (lambda s, p: s.insert(1, "EQ"), TypeError, "Chain: links[1] is a str, not a VstPlugin"),
    "remove no link": (lambda s, p: s.remove(p[2]), ValueError, "Chain.remove: the plug-in is no link of the chain"),
    "pop out of range": (lambda s, p: s.pop(2), IndexError, "Chain.pop: index out of range"),
    "set out of range": (lambda s, p: s.__setitem__(5, p[2]), IndexError, "list assignment index out of range"),
    "empty it": (lambda s, p: s.__delitem__(slice(None)), ValueError, "Chain: a chain needs at least one plug-in"),
}


@pytest.mark.parametrize("edit, error, message", REFUSED.values(), ids=list(REFUSED))
def test_a_refused_edit_leaves_the_chain_as_it_was(plugins, edit, error, message):
    chain = sondrel.Chain(plugins[:2])
    with pytest.raises(error) as e:
        edit(chain, plugins)
    assert str(e.value) == message
    assert chain.links == tuple(plugins[:2])


def test_a_chain_called_and_edited_renders_its_links_as_they_are_now(dravelin_path):
    x = noise(1, 4000, seed=3)  # ZamEQ2 first: one channel

    def fresh():
        links = [sondrel.VstPlugin(dll=p) for p in (ZAM_EQ, str(dravelin_path), EQ)]
        links[1].set_param("Depth", 0.5)
        return links

    a, b, c, d = fresh(), fresh(), fresh(), fresh()
    chain = sondrel.Chain(a[:1])
    chain.append(a[2])
    chain.insert(1, a[1])
    assert numpy.array_equal(chain(x, tail=0.1), sondrel.Chain(b).process(x, tail=0.1))
    shorter = sondrel.Chain(c)
    shorter.pop()
    assert numpy.array_equal(shorter(x), sondrel.Chain(d[:2]).process(x))
