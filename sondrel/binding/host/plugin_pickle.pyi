# Declaration of sondrel._rebuild_plugin (plugin_pickle.cpp): see cmake/declare.py.

@parse("O!", "O", "O!", "O", "O", "O")
def _rebuild_plugin(
    cls: type[Plugin], path: _Path, keywords: dict[str, Any], program: int | None, state: bytes | None,
    values: Sequence[float] | None = None,
) -> Plugin:
    ("Loads the plug-in file at path as a cls with the keywords of VstPlugin, then\n"
     "selects program, restores state and sets the parameters to values (each may be\n"
     "None); raises PluginLoadError naming the file and the loader's reason when\n"
     "nothing could be loaded.")
