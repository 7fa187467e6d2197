"""PaGetInfo on the test audio server, and the device side with no server at all."""

import pytest

from device_child import run_child

STANDARD_RATES = [8000.0, 9600.0, 11025.0, 12000.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0,
                  48000.0, 88200.0, 96000.0, 192000.0]


@pytest.mark.parametrize("call", ["sondrel.PaGetInfo()", "sondrel.PaGetInfo(0)", "sondrel.PaGetInfo(1)",
                                  "sondrel.PaGetInfo(output=1)", "sondrel.PaGetInfo(output=[])"])
def test_info_describes_the_servers_device(server, call):
    info, initialised, names = run_child(f"""
before = sondrel._isInitialised
info = {call}
report([info, [before, sondrel._isInitialised], list(sondrel._sampleFormatsMap2.values())])
""", server.env())
    assert initialised == [0, 1]  # PortAudio started by PaGetInfo itself
    assert sorted(info) == sorted(["version", "name", "maxInChannels", "maxOutChannels", "samplerates", "formats"])
    assert info["version"] == 2 and info["name"] == "default"  # ALSA's default device: the pulse plug-in
    assert info["maxInChannels"] >= 2 and info["maxOutChannels"] >= 2
    # The server resamples, so it takes every standard rate; it converts every
    # PortAudio sample type, and 16-bit above all.
    assert info["samplerates"] == STANDARD_RATES
    assert "int16" in info["formats"] and info["formats"] == [n for n in names if n in info["formats"]]


def test_info_while_a_device_plays_leaves_it_playing(server):
    got = run_child("""
d = sondrel.PaAudioDevice()
d.attach(Blocks(np.full(1 << 22, 0.1, dtype="f"), loops=-1))
d.open()
d.start()
info = sondrel.PaGetInfo(output=1)
active = d.is_active()
quiet = io.StringIO()
with contextlib.redirect_stdout(quiet):
    d.close()
report([info["name"], active, sondrel._isOpen])
""", server.env())
    assert got == ["default", 1, 0]


def test_info_arguments(server):
    got = run_child("""
import traceback
out = []
for call in (lambda: sondrel.PaGetInfo(1, 2), lambda: sondrel.PaGetInfo(device=1)):
    try:
        call()
    except TypeError as e:
        out.append([str(e), traceback.extract_tb(e.__traceback__)[-1].name])
report(out)
""", server.env())
    assert got == [["PaGetInfo() takes at most 1 argument (2 given)", "sondrel.PaGetInfo"],
                   ["'device' is an invalid keyword argument for PaGetInfo()", "sondrel.PaGetInfo"]]


def test_without_a_server_open_and_info_fail_plainly(server):
    got = run_child("""
import traceback
def where(fn):
    try:
        fn()
    except Exception as e:
        return [type(e).__name__, str(e), traceback.extract_tb(e.__traceback__)[-1].name]
d = sondrel.PaAudioDevice()
report([where(d.open), sondrel._isOpen, where(sondrel.PaGetInfo), where(lambda: sondrel.PaGetInfo(output=1))])
""", server.env(server=False))
    opened, is_open, info_in, info_out = got
    assert opened[0] == "Exception" and opened[1].startswith("PaAudioDevice.open: ")
    assert opened[2] == "sondrel.PaAudioDevice.open" and is_open == 0
    assert info_in == info_out == ["Exception", "sondrel.getInfo: Pa_GetDeviceInfo() failed", "sondrel.PaGetInfo"]
