"""The one declaration of each function, method and constructor (the .pyi
files beside the C++, made into the parse, the text signature and the stubs by
cmake/declare.py): what the generator derives from a declaration, and every
callable of the module parsing its arguments under its own name."""

import re
import subprocess
import sys
import types

import pytest

import sondrel
from conftest import ROOT

# declaration -> (format, keyword list, text signature) of the struct it gives
CASES = {
    "def f(self) -> None: ...": (":f", [], "f($self, /)"),
    "def f(self, a: int, b: int = 2) -> None: ...": ("O|O:f", ["a", "b"], "f($self, /, a, b=2)"),
    "@parse('O&', 'd', 'p')\ndef f(self, a: int, b: float = 1.5, *, c: bool = False) -> None: ...":
        ("O&|d$p:f", ["a", "b", "c"], "f($self, /, a, b=1.5, *, c=False)"),
    "def f(self, a: int, *, c: bool = False) -> None: ...": ("O|$O:f", ["a", "c"], "f($self, /, a, *, c=False)"),
    "@parse('|O', 'p')\ndef f(self, a: str, *, c: bool = False) -> None: ...":
        ("|O$p:f", ["a", "c"], "f($self, /, a, *, c=False)"),
    "def f(self, a: int, /) -> None: ...": ("O:f", [""], "f($self, a, /)"),
    "def f(self, a: str = 'x', **kw: object) -> None: ...": ("|O:f", ["a"], "f($self, /, a='x', **kw)"),
    "def __init__(self, a: int = 0) -> None: ...": ("|O:K", ["a"], "K(a=0)"),
}


def made(tmp_path, declaration, doc=""):
    """The struct that the declaration, as a method of class K, gives."""
    decl = tmp_path / "binding" / "x" / "k.pyi"
    decl.parent.mkdir(parents=True)
    body = "\n".join("    " + line for line in declaration.splitlines())
    decl.write_text(f"TEXT = ' shared'\n\nclass K:\n{body}\n" + (f"        {doc}\n" if doc else ""))
    template = tmp_path / "t.pyi.in"
    template.write_text("# @declarations\n")
    subprocess.run([sys.executable, str(ROOT / "cmake" / "declare.py"), str(template), str(tmp_path / "s.pyi"),
                    str(tmp_path / "h"), str(tmp_path), str(decl)], check=True)
    return (tmp_path / "h" / "binding" / "x" / "k_decl.h").read_text(), (tmp_path / "s.pyi").read_text()


def field(header, name):
    return re.search(rf"{name}\[\] = (.*);", header).group(1)


@pytest.mark.parametrize("declaration", CASES)
def test_the_parse_and_signature_come_from_the_declaration(tmp_path, declaration):
    header, stub = made(tmp_path, declaration)
    fmt, kwlist, signature = CASES[declaration]
    assert field(header, "format") == f'"{fmt}"'
    assert field(header, "kwlist") == "{" + "".join(f'"{k}", ' for k in kwlist) + "nullptr}"
    assert field(header, "doc") == f'"{signature}\\n--\\n\\n"'
    assert "@parse" not in stub and declaration.splitlines()[-1] in stub


def test_a_docstring_joins_shared_texts_and_stays_out_of_the_stub(tmp_path):
    header, stub = made(tmp_path, "def f(self) -> None:", doc='("One\\n" "\\ttwo." + TEXT)')
    assert field(header, "doc") == '"f($self, /)\\n--\\n\\nOne\\n\\ttwo. shared"'
    assert "def f(self) -> None: ...\n" in stub and "One" not in stub and "TEXT" not in stub


def declared_callables():
    """(name the parse gives in its messages, callable, self or None) of every
    function, constructor and method of the module that parses its own arguments,
    each by its qualified name."""
    found = []
    for name, f in vars(sondrel).items():
        if isinstance(f, types.BuiltinFunctionType) and f.__module__ == "sondrel":
            found.append(pytest.param(name, f, None, id=name))
    for cname, cls in vars(sondrel).items():
        if not isinstance(cls, type) or cls.__module__ != "sondrel" or issubclass(cls, BaseException):
            continue
        found.append(pytest.param(cname, cls, None, id=cname))
        instance = cls.__new__(cls)
        found += [pytest.param(m, f, instance, id=f"{cname}.{m}") for m, f in vars(cls).items()
                  if isinstance(f, types.MethodDescriptorType)]
    # **kwargs: load_plugin and PaAudioDevice take any keyword (VstPlugin's, the device's extras).
    return [p for p in found if "**" not in str(p.values[1].__text_signature__)]


@pytest.mark.parametrize("name, call, self_", declared_callables())
def test_every_callable_parses_under_its_own_name(name, call, self_):
    args = () if self_ is None else (self_,)
    with pytest.raises(TypeError, match=rf"(^|for ){re.escape(name)}\(\)"):
        call(*args, not_an_argument=1)
