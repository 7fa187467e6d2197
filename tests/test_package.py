"""The module runs on the libraries its installation brings. Installed from the
wheel (tools/test.sh sets SONDREL_WHEEL=1 for that leg) those are the copies the
wheel carries in sondrel.libs; built from source, the system's. Either way
PortAudio reaches the system's ALSA plug-ins, and through them the audio server."""

import os
from pathlib import Path

import numpy as np

import sondrel
from conftest import child_result
from sound_files import encode, tones

FROM_WHEEL = os.environ.get("SONDREL_WHEEL") == "1"
BUNDLED = Path(sondrel.__file__).parent / "sondrel.libs"

PLAY_AND_LIST_LIBRARIES = """
import json, sondrel
device = sondrel.PaAudioDevice()
device.attach(sondrel.AudioSnippet(filename={wav!r}))
device.open()
device.start()
sondrel.millisleep(400)
with open("/proc/self/maps") as maps:
    libraries = sorted({{line.split()[-1] for line in maps if ".so" in line}})
device.stop()
device.close()
print("RESULT", json.dumps(libraries))
"""


def test_playback_runs_on_the_libraries_the_installation_brings(server, tmp_path):
    wav = encode(tones(22050, 44100, 1), tmp_path / "tone.wav", 44100, 1)
    with server.recording() as rec:
        libraries = [Path(p) for p in child_result(PLAY_AND_LIST_LIBRARIES.format(wav=str(wav)), env=server.env())]
    assert np.abs(rec.samples).max() > 10000, "nothing was heard"

    def loaded(stem):
        return [p for p in libraries if p.name.startswith(stem)]

    for stem in ("libportaudio", "libsndfile", "libsoxr", "libasound"):
        from_wheel = [p for p in loaded(stem + "-") if p.parent == BUNDLED]
        if FROM_WHEEL:
            assert from_wheel, f"{stem}: the wheel's copy is not in use ({loaded(stem)})"
        else:
            assert not from_wheel and loaded(stem + ".so"), f"{stem}: not the system's ({loaded(stem)})"
    if FROM_WHEEL:  # the system's PortAudio stays out (its libsndfile comes in with PulseAudio's client library)
        assert not loaded("libportaudio.so"), libraries
    # The way to the server: ALSA's pulse plug-in, from the system.
    assert [p for p in loaded("libasound_module_pcm_pulse.so") if str(p).startswith("/usr/")], libraries
