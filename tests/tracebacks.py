"""Reading the traceback of an error caught by pytest.raises: the module adds
an entry named after the method that failed ("sondrel.VstPlugin.set_param")."""

import traceback


def entry_names(excinfo):
    """The names of the traceback's entries, outermost first."""
    return [entry.name for entry in traceback.extract_tb(excinfo.value.__traceback__)]


def innermost_entry(excinfo):
    """The traceback's innermost entry (a FrameSummary: name, filename, lineno)."""
    return traceback.extract_tb(excinfo.value.__traceback__)[-1]
