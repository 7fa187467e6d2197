// Runs the module's Python-written parts at import (binding/module/embedded_python.h).
#include "binding/core/binding.h"
#include "binding/module/embedded_python.h"

namespace sondrel {
namespace {

// Tracebacks through a part show its lines: linecache is given its text, as
// if read from its path.
bool remember_lines(PyObject* linecache, const EmbeddedPython& part, PyObject* text) {
    // linecache keeps a dict from file name to an entry of size, modification time, lines and full
    // name. The entry built here has that same shape.
    Ref cache = Ref::steal(PyObject_GetAttrString(linecache, "cache"));
    // The True argument keeps the line ends, as linecache does for lines read from a file.
    Ref lines = Ref::steal(PyObject_CallMethod(text, "splitlines", "O", Py_True));
    if (!cache || !lines) return false;
    // None as the modification time makes linecache.checkcache leave the entry alone. With a time
    // it would look for the file on disk and discard the text when there is none.
    Ref entry = Ref::steal(
        Py_BuildValue("(nOOs)", static_cast<Py_ssize_t>(part.size), Py_None, lines.get(), part.path));
    return entry && PyDict_SetItemString(cache.get(), part.path, entry.get()) == 0;
}

// Runs one part as a module of its own, with the extension visible to it as _native, then copies
// the names in its __all__ onto the extension module.
bool run_part(PyObject* module, PyObject* modules, PyObject* linecache, const EmbeddedPython& part) {
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(part.source, static_cast<Py_ssize_t>(part.size), "strict"));
    if (!text || !remember_lines(linecache, part, text.get())) return false;
    // Compiled under the same path that remember_lines used as its key, which is how a traceback
    // finds the text.
    Ref code = Ref::steal(Py_CompileString(part.source, part.path, Py_file_input));
    Ref sub = Ref::steal(PyModule_New(part.module));
    if (!code || !sub) return false;
    PyObject* globals = PyModule_GetDict(sub.get());  // borrowed
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    // A module made by hand gets its builtins here, before its code runs.
    if (!builtins || PyDict_SetItemString(globals, "__builtins__", builtins.get()) < 0 ||
        PyDict_SetItemString(globals, "_native", module) < 0)
        return false;
    // Registered before it runs, as an import would, so it may refer to itself.
    if (PyDict_SetItemString(modules, part.module, sub.get()) < 0) return false;
    // The same dict serves as globals and locals, so top-level definitions become attributes of
    // the part, as in an ordinary module.
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), globals, globals));
    if (!done) {
        // A part that failed halfway must not stay registered, or a later import of its name would
        // find it unfinished.
        PyDict_DelItemString(modules, part.module);
        return false;
    }
    Ref names = Ref::steal(PyObject_GetAttrString(sub.get(), "__all__"));
    if (!names) return false;
    Ref seq = Ref::steal(PySequence_Fast(names.get(), "__all__ must be a sequence of names"));
    if (!seq) return false;
    // If two parts export the same name, the later one replaces the earlier, and an export also
    // replaces a native attribute of that name.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        PyObject* name = PySequence_Fast_GET_ITEM(seq.get(), i);  // borrowed
        Ref value = Ref::steal(PyObject_GetAttr(sub.get(), name));
        if (!value || PyObject_SetAttr(module, name, value.get()) < 0) return false;
    }
    return true;
}

}  // namespace

bool add_python_parts(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    Ref linecache = Ref::steal(PyImport_ImportModule("linecache"));
    if (!linecache) return false;
    // The table ends at an entry whose module is null. Parts run in table order, so one can import
    // those before it.
    for (const EmbeddedPython* part = kEmbeddedPython; part->module; ++part)
        if (!run_part(module, modules, linecache.get(), *part)) return false;
    return true;
}

}  // namespace sondrel
