// The parts of the module written in Python (sondrel/python/*.py): built into
// the module as text and run at import, each as a submodule "sondrel._<name>"
// whose public names (its __all__) the module offers as its own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace sondrel {

struct EmbeddedPython {
    const char* module;  // "sondrel._batch"; null ends the table
    const char* path;    // "sondrel/python/batch.py", as tracebacks show it
    const char* source;
    std::size_t size;
};

// Made at build time from the Python files.
extern const EmbeddedPython kEmbeddedPython[];

// Runs each part in a module of its own, registered in sys.modules (so pickle
// and worker processes find what it defines), with the name _native bound to
// the module being initialised, and binds the names in its __all__ on module.
bool add_python_parts(PyObject* module);

}  // namespace sondrel
