# Declaration of load_plugin, which picks the format's class (load_plugin.cpp):
# see cmake/declare.py.

def load_plugin(path: _Path, **kwargs: Any) -> Plugin:
    ("Loads the plug-in at path with the keywords of its format's class, and returns\n"
     "it: a .vst3 bundle as a Vst3Plugin, an LV2 URI or .lv2 bundle folder as an\n"
     "Lv2Plugin, any other file as a VstPlugin; raises PluginLoadError with the\n"
     "loader's reason when nothing could be loaded.")
