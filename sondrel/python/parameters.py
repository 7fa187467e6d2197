"""A plug-in's parameters as a mapping: Plugin.parameters."""

import collections.abc
import inspect

__all__ = ["Parameter", "Parameters"]


class Parameter:
    """One parameter of a plug-in, read and set through the plug-in's methods
    each time: value (0 to 1), display (as the plug-in shows it), units (its
    label), text (the display with its units; setting it sets the value whose
    display shows it, as set_param_text), range (the values it takes)."""

    __slots__ = ("plugin", "index")

    # A plug-in of this format takes every value from 0 to 1.
    range = (0.0, 1.0)

    def __init__(self, plugin, index):
        self.plugin, self.index = plugin, index

    @property
    def name(self):
        return self.plugin.param_name(self.index).strip()

    @property
    def value(self):
        return self.plugin.get_param(self.index)

    @value.setter
    def value(self, value):
        self.plugin.set_param(self.index, value)

    @property
    def display(self):
        return self.plugin.param_display(self.index).strip()

    @property
    def units(self):
        return self.plugin.param_label(self.index).strip()

    @property
    def text(self):
        return f"{self.display} {self.units}".strip()

    @text.setter
    def text(self, text):
        self.plugin.set_param_text(self.index, text)

    def __repr__(self):
        return f"<Parameter {self.index} {self.name!r} = {self.value:.6g} ({self.text})>"


class Parameters(collections.abc.Mapping):
    """A plug-in's parameters by key, in index order: each one's name (param_name
    without its padding, in any case), or, for parameters that share a name, the
    name and label together ("LFO to Freq."); an int is an index. Read from the
    plug-in when used: a plug-in that renames its parameters is followed."""

    __slots__ = ("plugin",)

    def __init__(self, plugin):
        self.plugin = plugin

    def _keys(self):
        found = self.plugin.params()
        shared = collections.Counter(p["name"].casefold() for p in found)
        return [p["name"] if shared[p["name"].casefold()] == 1 else f"{p['name']} {p['label']}".strip()
                for p in found]

    def __getitem__(self, key):
        if isinstance(key, bool) or not isinstance(key, (int, str)):
            raise KeyError(key)
        if isinstance(key, int) and not 0 <= key < self.plugin.num_params():
            raise KeyError(key)
        # A name unknown or shared raises KeyError, saying which are close.
        return Parameter(self.plugin, key if isinstance(key, int) else self.plugin._param_index(key))

    def __iter__(self):
        return iter(self._keys())

    def values(self):
        return _Values(self)

    def items(self):
        return _Items(self)

    def __len__(self):
        return self.plugin.num_params()

    def __repr__(self):
        return f"<Parameters of {self.plugin!r}: {', '.join(map(repr, self._keys()))}>"


# Views that go through the parameters in one walk, not one lookup a key.
class _Values(collections.abc.ValuesView):
    __slots__ = ()

    def __iter__(self):
        plugin = self._mapping.plugin
        return (Parameter(plugin, i) for i in range(plugin.num_params()))


class _Items(collections.abc.ItemsView):
    __slots__ = ()

    def __iter__(self):
        plugin = self._mapping.plugin
        return zip(self._mapping._keys(), (Parameter(plugin, i) for i in range(plugin.num_params())))


# The same text on every Python: 3.13 strips a docstring's indentation itself.
for _cls in (Parameter, Parameters):
    _cls.__doc__ = inspect.cleandoc(_cls.__doc__)
