"""The module's typed interface: a text signature for every function, method and
class, the installed stubs (sondrel.pyi) declaring exactly what the module has
with the same arguments, and mypy and pyright checking scripts against them.

The names come from introspecting the module under test, never from a list: a
method added to a method table without its declaration (sondrel/binding/*/*.pyi,
made into its text signature and its stub line by cmake/declare.py) fails here."""

import ast
import inspect
import json
import subprocess
import sys
import types
from pathlib import Path

import pytest

import sondrel
from conftest import ROOT, run_python, scaled
from sound_files import encode, tones

MODULE_DIR = Path(sondrel.__file__).parent
TOUR = ROOT / "tests" / "typed_tour.py"
# Stub declarations that describe argument and result types; the module has no such names.
STUB_ONLY_BASES = {"Protocol", "TypedDict"}


def own_classes():
    return {n: c for n, c in vars(sondrel).items() if isinstance(c, type) and c.__module__ == "sondrel"}


def runtime_callables():
    """Qualified name -> object for every function, class and method the module defines."""
    found = {n: f for n, f in vars(sondrel).items()
             if isinstance(f, types.BuiltinFunctionType) and f.__module__ == "sondrel"}
    for cname, cls in own_classes().items():
        found[cname] = cls
        for mname, m in vars(cls).items():
            if isinstance(m, types.MethodDescriptorType):
                found[f"{cname}.{mname}"] = m
            elif isinstance(m, types.ClassMethodDescriptorType):  # bound to the class: its signature has no cls
                found[f"{cname}.{mname}"] = getattr(cls, mname)
    return found


def params_of_signature(sig, drop_first):
    ps = list(sig.parameters.values())[1 if drop_first else 0:]
    return [(p.name, p.kind, None if p.default is p.empty else repr(p.default)) for p in ps]


def params_of_def(fn, in_class):
    """(name, kind, default) of a stub def; a method's self left out."""
    a = fn.args
    P = inspect.Parameter
    positional = [(x, P.POSITIONAL_ONLY) for x in a.posonlyargs] + [(x, P.POSITIONAL_OR_KEYWORD) for x in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out = [(x.arg, kind, d) for (x, kind), d in zip(positional, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL, None))
    out += [(x.arg, P.KEYWORD_ONLY, d) for x, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD, None))
    return [(n, k, None if d is None else repr(ast.literal_eval(d))) for n, k, d in out[1 if in_class else 0:]]


def stub_declarations():
    """Qualified name -> parameters (None for a plain name) of everything the stub
    declares for the module, its type-only helpers left out."""
    tree = ast.parse((MODULE_DIR / "sondrel.pyi").read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            found.update({a.asname: None for a in node.names if a.asname == a.name.split(".")[-1]})
        elif isinstance(node, ast.AnnAssign) and not (isinstance(node.annotation, ast.Name)
                                                        and node.annotation.id == "TypeAlias"):
            found[node.target.id] = None
        elif isinstance(node, ast.FunctionDef):
            found[node.name] = params_of_def(node, in_class=False)
        elif isinstance(node, ast.ClassDef) and not {getattr(b, "id", None) for b in node.bases} & STUB_ONLY_BASES:
            found.setdefault(node.name, None)  # a class declared by its fields alone (a NamedTuple)
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    key = node.name if item.name == "__init__" else f"{node.name}.{item.name}"
                    found[key] = params_of_def(item, in_class=True)
    return found


def test_every_function_method_and_class_has_a_text_signature():
    missing = [name for name, obj in runtime_callables().items() if not obj.__text_signature__]
    assert not missing, f"no text signature in the docstring of: {missing}"
    sig = inspect.signature(sondrel.VstPlugin.set_param)
    assert list(sig.parameters) == ["self", "index", "f", "strict"]
    assert str(inspect.signature(sondrel.AudioLoop)) == "(audiosnippet=None, offset=0, length=-1, loops=0)"


def test_the_stubs_declare_exactly_what_the_module_has_with_the_same_arguments():
    stub = stub_declarations()
    runtime = runtime_callables()
    others = {n for n, v in vars(sondrel).items() if not n.startswith("__") and n not in runtime}
    assert not [n for n in runtime if n not in stub], "callables missing from sondrel.pyi"
    assert not [n for n in others if n not in stub], "module attributes missing from sondrel.pyi"
    dunders = {n for n in stub if n.startswith("__") and hasattr(sondrel, n)}  # __version__
    assert not [n for n in stub if n not in runtime and n not in others | dunders], \
        "sondrel.pyi names what the module lacks"
    for name, obj in runtime.items():
        is_method = isinstance(obj, types.MethodDescriptorType)
        assert stub[name] == params_of_signature(inspect.signature(obj), is_method), name


def test_the_stubs_are_installed_beside_the_module_and_as_a_stub_package(tmp_path):
    """Both are the stub that the sources' declarations make now (a build that
    missed a change to them fails here)."""
    sources = ROOT / "sondrel"
    made = tmp_path / "sondrel.pyi"
    subprocess.run([sys.executable, str(ROOT / "cmake" / "declare.py"), str(sources / "sondrel.pyi.in"), str(made),
                    "-", str(sources), *map(str, sorted(sources.glob("binding/*/*.pyi")))], check=True)
    assert (MODULE_DIR / "sondrel.pyi").read_text() == made.read_text()
    assert (MODULE_DIR / "sondrel-stubs" / "__init__.pyi").read_text() == made.read_text()


# Each a call a script might make by mistake; line 2 of its file, after the imports.
WRONG_CALLS = {
    "dll_number": "sondrel.VstPlugin(dll=3)",
    "sleep_text": "sondrel.millisleep('250')",
    "param_text": "sondrel.VstPlugin(dll='a.so').set_param(0, 'loud')",
    "float64_block": "sondrel.VstPlugin(dll='a.so')._process(numpy.zeros(4), numpy.zeros(4, 'f'), numpy.zeros(4, 'f'))",
    "attach_number": "sondrel.PaAudioDevice().attach(42)",
    "loops_text": "sondrel.AudioLoop(sondrel.AudioSnippet(), loops='forever')",
}
CLEAN = [*sorted((ROOT / "examples").glob("*.py")), TOUR]


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """mypy --strict and pyright, each run once over the examples, the tour and one
    file per wrong call: (file name, line) of each error, by checker."""
    tmp = tmp_path_factory.mktemp("typing")
    wrong = []
    for name, call in WRONG_CALLS.items():
        wrong.append(tmp / f"wrong_{name}.py")
        wrong[-1].write_text(f"import numpy, sondrel\n{call}\n")
    files = [*CLEAN, *wrong]
    mypy = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp / "cache"),
                           "--no-error-summary", "--show-error-codes", *map(str, files)],
                          capture_output=True, text=True, cwd=tmp)
    assert mypy.returncode in (0, 1) and not mypy.stderr, mypy.stdout + mypy.stderr
    pyright = subprocess.run([str(Path(sys.executable).with_name("pyright")), "--outputjson",
                              "--pythonpath", sys.executable, *map(str, files)], capture_output=True, text=True)
    assert pyright.stdout.startswith("{"), pyright.stdout + pyright.stderr
    found = {"mypy": {}, "pyright": {}}
    for line in mypy.stdout.splitlines():
        path, lineno, rest = line.split(":", 2)
        if " error: " in rest:
            found["mypy"].setdefault(Path(path).name, []).append((int(lineno), rest.strip()))
    for d in json.loads(pyright.stdout)["generalDiagnostics"]:
        if d["severity"] == "error":
            found["pyright"].setdefault(Path(d["file"]).name, []).append((d["range"]["start"]["line"] + 1,
                                                                          d["message"]))
    return found


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_type_checkers_accept_the_examples_and_a_tour_of_every_public_name(checked, checker):
    errors = {p.name: checked[checker].get(p.name) for p in CLEAN}
    assert not any(errors.values()), errors


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
@pytest.mark.parametrize("name", WRONG_CALLS)
def test_type_checkers_catch_a_wrong_argument_type(checked, checker, name):
    errors = checked[checker].get(f"wrong_{name}.py")
    assert errors and all(line == 2 for line, _ in errors), errors
    if checker == "mypy":
        assert all("[arg-type]" in text for _, text in errors), errors


def test_the_tour_uses_every_public_name():
    used = {n.attr for n in ast.walk(ast.parse(TOUR.read_text())) if isinstance(n, ast.Attribute)}
    public = {n for n, v in vars(sondrel).items() if not n.startswith("_") and getattr(v, "__module__", "") == "sondrel"}
    for cls in own_classes().values():
        if not cls.__name__.startswith("_"):
            public |= {m for m in dir(cls) if not m.startswith("_")}
    assert not sorted(public - used), "typed_tour.py leaves these out"


def test_the_tour_runs_as_typed(server, dravelin_path, tmp_path):
    wav = encode(tones(22050, 44100, 1), tmp_path / "tone.wav", 44100, 1)
    argv = ["typed_tour.py", str(dravelin_path), str(wav), str(float(scaled(10)))]
    proc = run_python(f"import runpy, sys\nsys.argv = {argv!r}\nrunpy.run_path({str(TOUR)!r}, run_name='__main__')",
                      env=server.env())
    assert proc.returncode == 0 and "toured" in proc.stdout, proc.stdout + proc.stderr[-3000:]
