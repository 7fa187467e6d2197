# Declarations of sondrel.set_diagnostics (diagnostics.cpp): see cmake/declare.py.

@parse("p")
def set_diagnostics(on: bool) -> bool:
    ("Switches the module's diagnostic lines on or off: a plug-in's AUDIOMASTERCANDO\n"
     "queries, set_program's 'vst_set_program called ...' and 'PROGRAM NAME = ...', a\n"
     "failed load's 'After calling vst_plugin ...' and a device's MONITOR STOPPED. They\n"
     "are on unless SONDREL_DIAGNOSTICS=0 was in the environment at import. Sets that\n"
     "variable in os.environ to match, so processes started from then on (isolated\n"
     "plug-ins' host processes, render_batch's workers) follow. Returns the setting\n"
     "it replaced.")
