"""tools/check_layers.py on small trees: Dravelin's core may include only its
own files, never the VST 2 declarations, directly or through the shell; the
VST3 declarations are for the VST3 format alone."""

import subprocess
import sys

import pytest

from conftest import ROOT

CHECK = ROOT / "tools" / "check_layers.py"


def check(tree, files):
    for rel, text in files.items():
        (tree / rel).parent.mkdir(parents=True, exist_ok=True)
        (tree / rel).write_text(text)
    subprocess.run(["git", "init", "-q"], cwd=tree, check=True)
    subprocess.run(["git", "add", "."], cwd=tree, check=True)
    return subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)


# The core's own header and the shell around it, as the plug-in lays them out.
TREE = {
    "vst/vst2.h": "#pragma once\n",
    "dravelin/core/ringmod_core.h": '#pragma once\n#include "dravelin/core/shapes.h"\n',
    "dravelin/core/shapes.h": "#pragma once\n#include <cstdint>\n",
    "dravelin/vst2/ringmod.h": '#pragma once\n#include "dravelin/core/ringmod_core.h"\n#include "vst/vst2.h"\n',
}


def test_the_shell_may_include_the_core_and_the_binary_interface(tmp_path):
    result = check(tmp_path, TREE)
    assert (result.returncode, result.stdout) == (0, "")


@pytest.mark.parametrize("include", ['"vst/vst2.h"', "<vst/vst2.h>", '"dravelin/vst2/ringmod.h"'])
def test_the_core_including_a_format_fails(tmp_path, include):
    tree = dict(TREE)
    tree["dravelin/core/shapes.h"] += f"#include {include}\n"
    result = check(tmp_path, tree)
    assert result.returncode == 1
    assert result.stdout.startswith(f"dravelin/core/shapes.h: includes {include[1:-1]} from ")


# The plug-in interface, the engine over it and the formats beneath it.
ENGINE = {
    "vst/vst2.h": "#pragma once\n",
    "vst3/vst3.h": "#pragma once\n#include <cstdint>\n",
    "sondrel/native/processor/processor.h": "#pragma once\n#include <cstdint>\n",
    "sondrel/native/host/render.h": '#pragma once\n#include "native/processor/processor.h"\n',
    "sondrel/native/formats/vst2/vst2_processor.h":
        '#pragma once\n#include "native/host/render.h"\n#include "vst/vst2.h"\n',
    "sondrel/native/formats/vst3/vst3_processor.h":
        '#pragma once\n#include "native/processor/processor.h"\n#include "vst3/vst3.h"\n',
    "tests/cpp/test_render.cpp": '#include "vst/vst2.h"\n#include "vst3/vst3.h"\n',
}


def test_the_formats_tests_and_benchmarks_may_include_their_declarations(tmp_path):
    result = check(tmp_path, ENGINE)
    assert (result.returncode, result.stdout) == (0, "")


@pytest.mark.parametrize("header, folders", [("vst/vst2.h", "the VST 2 folders"), ("vst3/vst3.h", "the VST3 folders")])
@pytest.mark.parametrize("place", ["sondrel/native/host/render.h", "sondrel/native/processor/processor.h"])
def test_the_engine_or_the_interface_including_a_format_s_declarations_fails(tmp_path, header, folders, place):
    tree = dict(ENGINE)
    tree[place] += f'#include "{header}"\n'
    result = check(tmp_path, tree)
    assert result.returncode == 1
    assert result.stdout == f"{place}: includes {header} outside {folders}\n"


def test_a_format_including_another_s_declarations_fails(tmp_path):
    tree = dict(ENGINE)
    tree["sondrel/native/formats/vst3/vst3_processor.h"] += '#include "vst/vst2.h"\n'
    result = check(tmp_path, tree)
    assert result.stdout == "sondrel/native/formats/vst3/vst3_processor.h: includes vst/vst2.h outside the VST 2 folders\n"
