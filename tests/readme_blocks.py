"""The fenced code blocks of the README, for the tests that run them; run as a
script it prints the shell block that starts with the given command (tools/test.sh
runs the wheel block this way).

    python3 tests/readme_blocks.py tools/wheel.sh
"""

import re
import sys
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def blocks():
    """(language, text) of every fenced block, in order."""
    text = README.read_text()
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S)]


def shell_block(first_command):
    found = [text for lang, text in blocks() if lang == "sh" and text.startswith(first_command)]
    assert len(found) == 1, f"README: no single shell block starting with {first_command}"
    return found[0]


if __name__ == "__main__":
    print(shell_block(sys.argv[1]), end="")
