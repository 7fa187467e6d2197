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


# The VST3 format over its declarations and the plug-in interface.
VST3_TREE = {
    "vst3/vst3.h": "#pragma once\n#include <cstdint>\n",
    "sondrel/native/processor/processor.h": "#pragma once\n",
    "sondrel/native/formats/vst3/vst3_processor.h": (
        '#pragma once\n#include "native/processor/processor.h"\n#include "vst3/vst3.h"\n'),
    "sondrel/native/host/render.h": "#pragma once\n",
}


def test_the_vst3_format_may_include_its_declarations(tmp_path):
    result = check(tmp_path, VST3_TREE)
    assert (result.returncode, result.stdout) == (0, "")


@pytest.mark.parametrize("folder", ["sondrel/native/host/render.h", "sondrel/native/processor/processor.h"])
def test_the_vst3_declarations_outside_the_format_fail(tmp_path, folder):
    tree = dict(VST3_TREE)
    tree[folder] += '#include "vst3/vst3.h"\n'
    result = check(tmp_path, tree)
    assert result.returncode == 1
    assert result.stdout.startswith(f"{folder}: includes vst3/vst3.h from vst3, ")
