#!/usr/bin/env python3
"""Checks the layout of the C++ code from its #include lines.

- Every include runs down the layers below (LAYERS, lowest first) or stays in
  its own folder.
- Nothing under a Python-free folder includes Python.h, and every file of a
  binding folder reaches it (itself or through the headers it includes).
- No two C++ files in the repository share a name.
- A binary interface's declarations (vst/vst2.h, vst3/vst3.h) are included
  only where its format is the subject (FORMAT_HEADERS): the host's engine and
  the processor interface never see them.

Prints one line per finding and exits non-zero if there is any.

    tools/check_layers.py [TREE]   (a git work tree; this repository when not given)
"""

import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent).resolve()

# The product's folders, lowest first: a file may include from its own folder
# and from those listed before it. sondrel/binding/ holds the Python C API
# binding of the layers under sondrel/native/.
LAYERS = [
    "vst",
    "vst3",
    "sondrel/native/base",
    "sondrel/native/platform",
    "sondrel/native/audio",
    "sondrel/native/processor",
    "sondrel/native/host",
    "sondrel/native/formats/vst2",
    "sondrel/native/formats/vst3",
    "sondrel/native/formats/lv2",
    "sondrel/native/device",
    "vsthost",
    "sondrel/binding/core",
    "sondrel/binding/audio",
    "sondrel/binding/chain",
    "sondrel/binding/host",
    "sondrel/binding/vst2",
    "sondrel/binding/vst3",
    "sondrel/binding/lv2",
    "sondrel/binding/device",
    "sondrel/binding/module",
]
# Dravelin stands beside the host. Its core knows no plug-in format: it includes
# only its own files, never the VST 2 declarations; the VST 2 shell sees the
# binary interface and the core.
SEPARATE = {
    "dravelin/core": ["dravelin/core"],
    "dravelin/vst2": ["vst", "dravelin/core", "dravelin/vst2"],
}
BINDING = "sondrel/binding/"
# The binary interfaces' declarations, each included only where its format is
# the subject: the format beneath the plug-in interface, and for VST 2
# Dravelin's shell, the host program's VST 2 files and the module's VST 2 type;
# tests and benchmarks may include any. The host's engine and the processor
# interface see none.
FORMAT_HEADERS = {
    "vst/vst2.h": ("the VST 2 folders", [
        "vst/",
        "sondrel/native/formats/vst2/",
        "dravelin/vst2/",
        "vsthost/scan.cpp",
        "vsthost/serve.cpp",
        "vsthost/serve_job.cpp",
        "sondrel/binding/vst2/",
    ]),
    "vst3/vst3.h": ("the VST3 folders", ["vst3/", "sondrel/native/formats/vst3/", "sondrel/binding/vst3/"]),
}
ANY_FORMAT = ["tests/", "bench/"]
# Where a quoted include is looked for after the including file's own folder.
SEARCH = [ROOT / "sondrel", ROOT]

INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.M)


def tracked_sources():
    listed = subprocess.run(["git", "ls-files", "*.cpp", "*.h"], cwd=ROOT, capture_output=True, text=True, check=True)
    return [ROOT / p for p in listed.stdout.split()]


def folder_of(path):
    rel = path.relative_to(ROOT).parent.as_posix()
    return rel if rel in LAYERS or rel in SEPARATE else None


def resolve(source, name):
    for base in [source.parent, *SEARCH]:
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
        # NAME_decl.h is made in the build tree from the declaration file NAME.pyi.
        declared = candidate.with_name(candidate.name.removesuffix("_decl.h") + ".pyi")
        if name.endswith("_decl.h") and declared.is_file():
            return declared
    return None


def main():
    findings = []
    sources = tracked_sources()
    by_name = {}
    for path in sources:
        by_name.setdefault(path.name, []).append(path.relative_to(ROOT).as_posix())
    findings += [f"{name}: one name for {', '.join(paths)}" for name, paths in sorted(by_name.items()) if len(paths) > 1]

    includes = {}  # product file -> (quoted files it includes, includes Python.h itself)
    for path in sources:
        folder = folder_of(path)
        if folder is None:
            continue
        quoted, python = [], False
        for kind, name in INCLUDE.findall(path.read_text()):
            if name == "Python.h":
                python = True
                continue
            target = resolve(path, name)
            if target is None:
                # <...> names a system header unless the tree holds it, as "vst/vst2.h" could be written.
                if kind == '"':
                    findings.append(f"{path.relative_to(ROOT)}: includes {name}, which is not in the tree")
                continue
            quoted.append(target)
            to = folder_of(target)
            if folder in SEPARATE:
                allowed = to in SEPARATE[folder]
            else:
                allowed = to in LAYERS and LAYERS.index(to) <= LAYERS.index(folder)
            if not allowed:
                findings.append(f"{path.relative_to(ROOT)}: includes {name} from {to}, not below {folder}")
        includes[path] = (quoted, python)

    def reaches_python(path, seen):
        if path in seen or path not in includes:
            return False
        seen.add(path)
        quoted, python = includes[path]
        return python or any(reaches_python(t, seen) for t in quoted)

    for path in includes:
        rel = path.relative_to(ROOT).as_posix()
        binding = rel.startswith(BINDING)
        if reaches_python(path, set()) != binding:
            findings.append(f"{rel}: " + ("does not reach Python.h in a binding folder" if binding
                                          else "reaches Python.h outside the binding folders"))

    headers = {(ROOT / header).resolve(): rule for header, rule in FORMAT_HEADERS.items()}
    for path in sources:
        rel = path.relative_to(ROOT).as_posix()
        if any(rel.startswith(place) for place in ANY_FORMAT):
            continue
        for _, name in INCLUDE.findall(path.read_text()):
            where, places = headers.get(resolve(path, name), (None, None))
            if where and not any(rel.startswith(place) for place in places):
                findings.append(f"{rel}: includes {name} outside {where}")

    for line in findings:
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
