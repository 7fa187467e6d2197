"""Whatever Python passes in, the module answers with a Python exception or a
result, never a crash: every method of every class is called with random
combinations of odd arguments, on bare instances and on instances holding real
data. Each class runs in its own interpreter, so a crash names the class that
caused it; on the sanitizer leg any out-of-bounds access fails the run."""

import pytest

from conftest import isolated_options, run_python

# Methods left out: they start threads that run until stopped.
SKIP = {"_monitor_start", "_monitor_start_real", "start"}

PROBE = r"""
import math, random, sys, tempfile, wave, numpy, sondrel
cls = getattr(sondrel, {name!r})
wav = tempfile.mktemp(suffix=".wav")
with wave.open(wav, "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(22050)
    w.writeframes(numpy.arange(-300, 300, dtype="<i2").tobytes())
odd = [None, -1, 0, 1, 7, 2**40, -2**63, 1e300, -0.5, math.nan, "x", b"\xff", [1.0], (numpy.zeros(2, "f"), 1),
       numpy.zeros(0, "f"), numpy.arange(5, dtype="f"), numpy.zeros(3), numpy.zeros((2, 2), "f"),
       numpy.arange(8, dtype="f")[::2], numpy.ones(3, "f")[::-1], numpy.float32(3)]
def instances():
    yield cls.__new__(cls)
    for make in {makers}:
        try:
            yield make()
        except Exception as e:
            print("could not make:", e)
# stretch compounds: keep its factors from growing the data without bound.
shrinking = [None, -1, 0, 0.5, 1, 2**40, 1e300, math.nan, "x", numpy.zeros(3)]
rng = random.Random(1234)
calls = 0
for obj in instances():
    for meth in sorted(m for m in dir(cls) if not m.startswith("__") and m not in {skip!r}):
        f = getattr(obj, meth)
        for n in range(6):
            for _ in range(150 if n else 1):
                try:
                    f(*rng.choices(shrinking if meth == "stretch" else odd, k=n))
                except Exception:
                    pass
                calls += 1
print("calls", calls)
"""

MAKERS = {
    "_audiodata": "[lambda: cls(), lambda: cls(filename=wav)]",
    "AudioSnippet": "[lambda: cls(), lambda: cls(filename=wav)]",
    "_audiobase": "[lambda: cls(), lambda: (lambda b: (b.setinput(sondrel.AudioLoop(sondrel.AudioSnippet(filename=wav), loops=2)), b)[1])(cls())]",
    "AudioLoop": "[lambda: cls(sondrel.AudioSnippet(filename=wav), loops=-1), "
                 "lambda: cls(sondrel.AudioSnippet(filename=wav), offset=3, length=5, loops=2)]",
    "_audiolist": "[lambda: cls(), lambda: (lambda l: (l.append(sondrel.AudioLoop(sondrel.AudioSnippet(filename=wav))), l)[1])(cls())]",
    "VstPlugin": "[lambda: cls(dll=sys.argv[1]), lambda: cls(dll='/nonexistent.so'), "
                 f"lambda: cls(dll=sys.argv[1]{isolated_options()})]",
    "PaAudioDevice": "[lambda: cls(), lambda: cls(22050, 1, 'int8', 64)]",
}


@pytest.mark.parametrize("name", list(MAKERS))
def test_odd_arguments_never_crash(name, dravelin_path):
    code = PROBE.format(name=name, skip=SKIP, makers=MAKERS[name])
    result = run_python(code, [dravelin_path], timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "could not make" not in result.stdout
    assert int(result.stdout.split("calls")[-1]) > 1000
