# Declaration of sondrel.scan (vstscan.cpp): see cmake/declare.py.

@parse("O", "O", "d")
def scan(
    paths: _Path | Iterable[_Path], jobs: SupportsIndex | None = None, timeout: SupportsFloat = 10.0
) -> list[dict[str, Any]]:
    ("Loads every VST 2 plug-in file, VST3 bundle and LV2 bundle under paths (a file\n"
     "or folder, or a list of them; folders are searched recursively) in a host\n"
     "process of its own and returns one dict per file and per plug-in of a bundle:\n"
     "path, format ('VST2', 'VST3', 'LV2'; a VST3 one adds its class_id, an LV2 one\n"
     "its uri), verdict ('loaded', 'refused', 'crashed', 'timed out'), and for a\n"
     "loaded plug-in its name, vendor, product, unique id,\n"
     "versions, category, channel, parameter and program counts, latency in frames,\n"
     "whether it is a synth and receives MIDI, and its parameter names. jobs:\n"
     "plug-ins loaded at once (default: the number of cores); timeout: seconds each\n"
     "may take to answer, and to be described once loaded. Each real file is tried\n"
     "once, however many links lead to it. Should the scanner itself end early, the\n"
     "findings it made are returned with a RuntimeWarning.")
