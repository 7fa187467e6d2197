"""An isolated plug-in used from several threads, or through a Chain, whose
process fails while one of them renders: every call in flight reports the
failure, the instance lives until the last of them lets go (clean under the
sanitizer leg too), and afterwards no plug-in is loaded and nothing is left."""

import inspect
import textwrap

import pytest

from conftest import child_result
from test_host_isolated import children, processes

# A child whose first thread is inside a 6 s block (the slow fixture) when the
# second starts its call, which waits for the plug-in; then the host process
# is killed. What each call raised, what the plug-in says after, and what is
# left: child processes, descriptors opened since before the plug-in.
HELPERS = inspect.getsource(processes) + inspect.getsource(children)
SCRIPT = "import os\n" + HELPERS.replace("{", "{{").replace("}", "}}") + textwrap.dedent("""
    import json, signal, threading, time, numpy, sondrel
    fds = len(os.listdir("/proc/self/fd"))
    plugin = sondrel.VstPlugin(dll={path!r}, isolated=True, timeout=60, process_timeout=60)
    (host,) = children()
    calls = {{
        "process": lambda: plugin.process(numpy.ones((2, 512), "f")),
        "chain": lambda: sondrel.Chain([plugin]).process(numpy.ones((2, 512), "f")),
        "get_param": lambda: plugin.get_param(1),
        "get_state": lambda: plugin.get_state(),
    }}
    said = {{}}
    def run(name, key):
        try:
            calls[name]()
            said[key] = "returned"
        except Exception as e:
            said[key] = str(e)
    first = threading.Thread(target=run, args=({first!r}, "first"))
    second = threading.Thread(target=run, args=({second!r}, "second"))
    first.start()
    time.sleep(1)  # inside the block
    second.start()
    time.sleep(1)  # waiting for the plug-in
    os.kill(host, signal.SIGKILL)
    first.join()
    second.join()
    try:
        plugin.num_inputs()
        after = "loaded"
    except Exception as e:
        after = str(e)
    del plugin, calls
    print("RESULT", json.dumps([said["first"], said["second"], after, sorted(children()),
                                len(os.listdir("/proc/self/fd")) - fds]), flush=True)
""")

ENDED = "the plug-in process ended (signal 9, SIGKILL)"
WHERE = {"process": "VstPlugin.process", "chain": "Chain.process: links[0]", "get_param": "VstPlugin.get_param",
         "get_state": "VstPlugin.get_state"}


@pytest.mark.parametrize("first, second", [
    ("process", "get_param"),  # a render and a query
    ("process", "process"),    # two renders
    ("chain", "get_param"),    # a chain holding the link's lock
    ("process", "chain"),      # a chain waiting for the link's lock
    ("chain", "get_state"),
])
def test_a_crash_reaches_every_call_in_flight_and_frees_the_plugin_after_the_last(fixtures_dir, first, second):
    script = SCRIPT.format(path=str(fixtures_dir / "faulty_slow_process.so"), first=first, second=second)
    assert child_result(script) == [f"{WHERE[first]}: {ENDED}", f"{WHERE[second]}: {ENDED}",
                                    "VstPlugin.num_inputs: no plug-in loaded", [], 0]
