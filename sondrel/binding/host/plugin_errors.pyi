# Declarations of the plug-in errors (plugin_errors.cpp): see cmake/declare.py.

class PluginError(Exception):
    ("What a plug-in's failure raises beyond the module's own errors: it could not\n"
     "be loaded (PluginLoadError), its host process crashed, exited or broke the\n"
     "protocol (PluginCrashedError) or did not answer in time (PluginTimeoutError),\n"
     "or the host program of isolated plug-ins is nowhere to be found.")
    def __init__(self, *args: object) -> None: ...

class PluginLoadError(PluginError):
    ("Raised by load_plugin when the plug-in file could not be loaded; the\n"
     "message names the file and the loader's reason.")
    def __init__(self, *args: object) -> None: ...

class PluginCrashedError(PluginError):
    ("Raised when an isolated plug-in's process ended (a signal, an exit) or broke\n"
     "the protocol during the call; the object has no plug-in from then on.")
    def __init__(self, *args: object) -> None: ...

class PluginTimeoutError(PluginError):
    ("Raised when an isolated plug-in's process did not answer within its time\n"
     "limit; the process is ended and the object has no plug-in from then on.")
    def __init__(self, *args: object) -> None: ...
