# Declaration of sondrel.scan (vstscan.cpp): see cmake/declare.py.

@parse("O", "O", "d")
def scan(
    paths: _Path | Iterable[_Path], jobs: SupportsIndex | None = None, timeout: SupportsFloat = 10.0
) -> list[dict[str, Any]]:
    ("Loads every VST 2 plug-in file under paths (a file or folder, or a list of\n"
     "them; folders are searched recursively) in a host process of its own and\n"
     "returns one dict per file: path, verdict ('loaded', 'refused', 'crashed',\n"
     "'timed out'), and for a loaded plug-in its name, vendor, product, unique id,\n"
     "versions, category, channel, parameter and program counts, latency in frames,\n"
     "whether it is a synth and receives MIDI, and its parameter names. jobs:\n"
     "plug-ins loaded at once (default: the number of cores); timeout: seconds each\n"
     "may take to answer, and to be described once loaded. Each real file is tried\n"
     "once, however many links lead to it. Should the scanner itself end early, the\n"
     "findings it made are returned with a RuntimeWarning.")
