"""sondrel.set_diagnostics and SONDREL_DIAGNOSTICS: the module's diagnostic lines
(a plug-in's feature queries, here and in an isolated plug-in's host process,
a program's change, a failed load, a stopped monitor) are printed by default
and silenced by either switch; the module's other lines are not."""

import textwrap

import pytest

from conftest import isolated_options, run_python

# Prints every diagnostic once, the isolated plug-in's host process started after
# the switch (what the switch said before each call is printed too).
SCRIPT = textwrap.dedent("""
    import sondrel
    {switch}
    sondrel.VstPlugin(dll={recorder!r})
    isolated = sondrel.VstPlugin(dll={recorder!r}{options})
    isolated.set_program(1)
    sondrel.VstPlugin(dll="/nonexistent/plugin.so")
    d = sondrel.PaAudioDevice()
    d.attach(42)
    d.open()
    d.start()
    d.stop()
    d.close()
""")

# One line for each text the recorder asks about at load (the null pointer prints none).
CAN_DO = 7
DIAGNOSTICS = ["vst_set_program called, setting to program 1", "PROGRAM NAME = ",
               "After calling vst_plugin dll=/nonexistent/plugin.so", "MONITOR STOPPED"]

# how the switch is set, its environment -> whether the diagnostics show, and
# what set_diagnostics returned (the settings it replaced)
SWITCHES = [
    ("", {}, True, None),
    ("print(sondrel.set_diagnostics(False))", {}, False, "True"),
    ("", {"SONDREL_DIAGNOSTICS": "0"}, False, None),
    ("print(sondrel.set_diagnostics(False), sondrel.set_diagnostics(True))", {}, True, "True False"),
    ("print(sondrel.set_diagnostics(True))", {"SONDREL_DIAGNOSTICS": "0"}, True, "False"),
]


@pytest.mark.parametrize("switch, env, shown, returned", SWITCHES,
                         ids=["default", "switched_off", "environment", "off_and_on", "environment_then_on"])
def test_the_diagnostics_switch(server, fixtures_dir, switch, env, shown, returned):
    proc = run_python(SCRIPT.format(switch=switch, recorder=str(fixtures_dir / "recorder.so"),
                                    options=isolated_options()), env={**server.env(), **env})
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    out = proc.stdout
    assert out.count("AUDIOMASTERCANDO  ptr=") == (2 * CAN_DO if shown else 0), out  # in-process and isolated
    assert [line in out for line in DIAGNOSTICS] == [shown] * len(DIAGNOSTICS), out
    # The module's other lines are not diagnostics.
    assert "You must attach an AudioSnippet, AudioLoop, or VstPlugin\nlink= 42\n" in out
    if returned:
        assert out.splitlines()[0] == returned
