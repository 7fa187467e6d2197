"""Opening and playing a device prints none of the audio libraries' own
diagnostics, also under the system's full ALSA set-up (ALSA_CONFIG_PATH unset,
as a user has it), whose jack and pulse plug-ins bring the system's JACK and
ALSA into the process: from a source build, and from the wheel, whose private
copies of both libraries sit beside the system's."""

import json

import pytest

from conftest import run_python
from sound_files import silence
from test_device_demo import AUDIO_LIBRARY_LINE

OPEN_AND_PLAY = """
import os
os.environ.pop("ALSA_CONFIG_PATH", None)  # before PortAudio starts: ALSA reads its set-up then
import json, sys, sondrel
device = sondrel.PaAudioDevice()
try:
    device.open()
except Exception:
    opened = False
else:
    device.attach(sondrel.AudioSnippet(filename=sys.argv[1]))
    device.start()
    sondrel.millisleep(200)
    device.stop()
    device.close()
    opened = True
print("RESULT", json.dumps(opened))
"""


def open_and_play(env, tmp_path):
    proc = run_python(OPEN_AND_PLAY, [silence(tmp_path / "quiet.wav", 4410)], env=env)
    results = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
    assert proc.returncode == 0 and results, proc.stdout + proc.stderr[-3000:]
    return json.loads(results[-1][len("RESULT "):]), proc.stderr


@pytest.mark.parametrize("serve", [True, False], ids=["server", "no server"])
def test_the_system_alsa_set_up_prints_nothing_of_alsa_or_jack(server, tmp_path, serve):
    opened, err = open_and_play(server.env(server=serve), tmp_path)
    assert opened == serve  # the system's default device is the pulse plug-in while a server runs
    assert not AUDIO_LIBRARY_LINE.search(err), err


def test_the_same_set_up_shows_them_when_asked_for(server, tmp_path):
    """The check above can fail: this set-up does make JACK look for its server."""
    _, err = open_and_play({**server.env(), "SONDREL_AUDIO_DEBUG": "1"}, tmp_path)
    assert "jack server" in set(AUDIO_LIBRARY_LINE.findall(err)), err
