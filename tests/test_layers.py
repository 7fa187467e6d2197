"""tools/check_layers.py on small trees: Dravelin's core may include only its
own files, never the VST 2 declarations, directly or through the shell."""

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
