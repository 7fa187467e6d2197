"""Reading what the recorder fixture plug-ins wrote: every dispatcher call the
host made, each MIDI event, each processing call and each host-callback answer."""

import re

import pytest

_FIELD = re.compile(r"(\w+)=(\S*)")


class Recording:
    """The log file one recorder instance writes (named by SONDREL_RECORDER_LOG
    when its entry point runs)."""

    def __init__(self, path):
        self.path = path
        self.start = 0

    def lines(self):
        text = self.path.read_text() if self.path.exists() else ""
        return text.splitlines()[self.start:]

    def skip_past(self):
        """Only lines written from now on are read."""
        self.start += len(self.lines())

    def entries(self, kind):
        """Lines starting with kind, as dicts of their key=value fields (ints where they are)."""
        out = []
        for line in self.lines():
            head, _, rest = line.partition(" ")
            if head == kind:
                out.append({k: _number(v) for k, v in _FIELD.findall(rest)})
        return out

    def dispatches(self):
        """(opcode, index, value, opt) of each dispatcher call made by the host itself."""
        return [(d["op"], d["index"], d["value"], d["opt"]) for d in self.entries("dispatch")]

    def opcodes(self):
        return [d[0] for d in self.dispatches()]


def _number(text):
    for convert in (int, float):
        try:
            return convert(text)
        except ValueError:
            pass
    return text


@pytest.fixture
def recording(tmp_path, monkeypatch):
    """A Recording that recorder plug-ins loaded during the test write to."""
    path = tmp_path / "recorder.log"
    monkeypatch.setenv("SONDREL_RECORDER_LOG", str(path))
    return Recording(path)
