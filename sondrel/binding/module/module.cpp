// Module initialization: the module object, its functions, the eight classes,
// the Python modules it relies on and the sample-format tables.
#include "binding/core/binding.h"
#include "native/base/sample_formats.h"
#include "binding/module/embedded_python.h"
#include "binding/core/registry.h"
#include "binding/audio/sound_read_decl.h"
#include "binding/audio/sound_resample_decl.h"
#include "binding/audio/sound_write_decl.h"
#include "binding/device/pagetinfo_decl.h"
#include "binding/host/plugin_errors.h"
#include "binding/host/plugin_pickle_decl.h"
#include "binding/host/vstscan_decl.h"
#include "binding/module/diagnostics_decl.h"
#include "binding/module/load_plugin_decl.h"
#include "binding/module/timers_decl.h"
#include "binding/vst2/vstplugin_decl.h"

namespace sondrel {

// Importing the module runs PyInit_sondrel, which creates the module object, publishes it in
// g_module and has initialise fill it. initialise works in a fixed order: the numpy check, the
// classes and plug-in errors, the standard modules and Timer, the constants and sample-format
// tables, and last the Python-written parts. Each step returns false with a Python exception set,
// and the first failure ends the import. g_module and g_imported_timer are process-wide, so the
// module keeps its state in globals and not per interpreter.
PyObject* g_module = nullptr;
// Holds its own reference to threading.Timer as it was at import. The module's "Timer" attribute
// is a separate reference, which a script can rebind without changing this one.
PyObject* g_imported_timer = nullptr;

namespace {

const char module_doc[] =
    "sondrel: native extension module, built from the C++ sources under sondrel/.\n"
    "Classes for VST sound noodling In Python.\n"
    "Editor windows (GUI interfaces) of VST plugins are not supported, but plugins\n"
    "can be instantiated, their parameters queried, chained together, sent audio\n"
    "and MIDI, and their parameter values adjusted.\n";

// Each entry pairs a declaration from a _decl.h header with the function that implements it.
// Python reads the table up to the end marker, so new entries go above it.
PyMethodDef module_methods[] = {
    SONDREL_DEF(decl::millitimeout, millitimeout),
    SONDREL_DEF(decl::millisleep, millisleep),
    SONDREL_DEF(decl::PaGetInfo, PaGetInfo),
    SONDREL_DEF(decl::scan, scan),
    SONDREL_DEF(decl::load_plugin, load_plugin),
    SONDREL_DEF(decl::_rebuild_plugin, rebuild_plugin),
    SONDREL_DEF(decl::read, read_sound),
    SONDREL_DEF(decl::write, write_sound),
    SONDREL_DEF(decl::_remove_partials, drop_partials),
    SONDREL_DEF(decl::resample, resample_sound),
    SONDREL_DEF(decl::set_diagnostics, set_diagnostics),
    SONDREL_METHODS_END,
};

// The size -1 tells Python that the module keeps its state in globals, so it cannot be set up
// afresh for a sub-interpreter.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "sondrel", module_doc, -1, module_methods, nullptr, nullptr, nullptr, nullptr};

// A null value is accepted and returns false with the exception of whatever made it, so callers
// can pass a new object straight in without a check of their own.
bool bind(PyObject* module, const char* name, PyObject* value) {  // steals value
    if (!value) return false;
    if (PyModule_AddObject(module, name, value) == 0) return true;
    // PyModule_AddObject takes the reference only when it succeeds. On failure it is still held
    // here and would leak.
    Py_DECREF(value);
    return false;
}

// The first import makes sure import_name is loaded, and its result serves only as a check.
// PyImport_ImportModule returns the last module of a dotted name, so for "os.path" it gives the
// path module, and the second import, of "os", gives the object to bind.
bool import_as(PyObject* module, const char* bind_name, const char* import_name) {
    Ref imported = Ref::steal(PyImport_ImportModule(import_name));
    if (!imported) return false;
    // "import os.path" binds "os": bind the top-level package.
    Ref top = Ref::steal(PyImport_ImportModule(bind_name));
    return top && bind(module, bind_name, top.release());
}

// The module reads float32 storage through the buffer protocol: refuse a numpy
// whose arrays do not offer it.
bool check_numpy() {
    // The test is made on a real array rather than on a version number: a small float32 array is
    // created and its buffer is requested and measured.
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    Ref ndarray = Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
    if (!ndarray) return false;
    if (!PyType_Check(ndarray.get())) {
        PyErr_Format(PyExc_TypeError, "%s.%s is not a type object", "numpy", "ndarray");
        return false;
    }
    // The format "(i)s" builds the call zeros((2,), "f"), an array of two float32 values. Its
    // buffer should then have one dimension, items of 4 bytes and 2 * 4 = 8 bytes in all.
    Ref probe = Ref::steal(PyObject_CallMethod(numpy.get(), "zeros", "(i)s", 2, "f"));
    bool ok = probe && PyObject_TypeCheck(probe.get(), reinterpret_cast<PyTypeObject*>(ndarray.get()));
    if (ok) {
        Py_buffer view;
        ok = PyObject_GetBuffer(probe.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) == 0;
        if (ok) {
            // The format may be a bare "f" or have a byte-order mark before it: "<f" and "=f"
            // pass, while ">f", big-endian, is refused.
            ok = view.ndim == 1 && view.itemsize == 4 && view.len == 8 && view.format &&
                 (view.format[0] == 'f' || (view.format[1] == 'f' && view.format[0] != '>'));
            // Released whether or not the layout matched, since a successful PyObject_GetBuffer
            // holds the array until then.
            PyBuffer_Release(&view);
        }
    }
    // Whatever went wrong with the probe, be it the call, the type or the layout, its own
    // exception is dropped, so the importer sees one ValueError.
    if (!ok) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s.%s does not appear to be the correct type object", "numpy", "ndarray");
        return false;
    }
    return true;
}

// A class doc that is only a text signature leaves "" as __doc__ in the class
// dict, which instances read; such a class has no docstring: None.
bool undocumented_as_none(PyTypeObject* type) {
    PyObject* doc = PyDict_GetItemString(type->tp_dict, "__doc__");  // borrowed
    // Only an empty string is replaced. A class with no entry, or with real text, is left as it is
    // and counts as success.
    if (!doc || !PyUnicode_Check(doc) || PyUnicode_GET_LENGTH(doc) != 0) return true;
    if (PyDict_SetItemString(type->tp_dict, "__doc__", Py_None) < 0) return false;
    // The class dict was written directly, past the type's own attribute setting, so Python must
    // be told to drop its cached lookups.
    PyType_Modified(type);
    return true;
}

// Readies each static type and binds it under its Python name, stopping at the first failure.
bool add_types(PyObject* module) {
    struct Entry {
        const char* name;
        PyTypeObject* type;
    };
    const Entry types[] = {
        {"_audiodata", &AudioDataType}, {"PaAudioDevice", &PaAudioDeviceType},
        {"_audiobase", &AudioBaseType}, {"Plugin", &PluginType},
        {"VstPlugin", &VstPluginType},  {"Vst3Plugin", &Vst3PluginType},
        {"Lv2Plugin", &Lv2PluginType},  {"AudioLoop", &AudioLoopType},
        {"_audiolist", &AudioListType}, {"AudioSnippet", &AudioSnippetType},
        {"Chain", &ChainType},
    };
    for (const Entry& e : types) {
        // PyType_Ready comes first because it fills tp_dict, which undocumented_as_none reads and
        // changes.
        if (PyType_Ready(e.type) < 0 || !undocumented_as_none(e.type)) return false;
        // bind takes over a reference, and these are static objects that must never be freed, so
        // the module is given one of its own.
        Py_INCREF(e.type);
        if (!bind(module, e.name, reinterpret_cast<PyObject*>(e.type))) return false;
    }
    return true;
}

bool add_format_tables(PyObject* module) {
    // _sampleFormatsMap1 maps a format's name to its code, _sampleFormatsMap2 a code to its name.
    Ref codes_by_name = Ref::steal(PyDict_New()), names_by_code = Ref::steal(PyDict_New());
    // Holds two entries per format, one under its name and one under its code, so a size can be
    // looked up by either.
    Ref sizes = Ref::steal(PyDict_New());
    if (!codes_by_name || !names_by_code || !sizes) return false;
    for (const SampleFormat& f : kSampleFormats) {
        Ref name = Ref::steal(PyUnicode_FromString(f.name));
        Ref code = Ref::steal(PyLong_FromLong(f.code));
        Ref size = Ref::steal(PyLong_FromLong(f.bytes));
        if (!name || !code || !size) return false;
        // PyDict_SetItem takes its own references, so name, code and size can go into several
        // dicts and still be released by their Refs at the end of the turn.
        if (PyDict_SetItem(codes_by_name.get(), name.get(), code.get()) < 0 ||
            PyDict_SetItem(names_by_code.get(), code.get(), name.get()) < 0 ||
            PyDict_SetItem(sizes.get(), name.get(), size.get()) < 0 ||
            PyDict_SetItem(sizes.get(), code.get(), size.get()) < 0)
            return false;
    }
    // The && chain stops at the first failure, before the later release() calls run, so the dicts
    // not yet handed over are still freed by their Refs.
    return bind(module, "_sampleFormatsMap1", codes_by_name.release()) &&
           bind(module, "_sampleFormatsMap2", names_by_code.release()) &&
           bind(module, "_sampleFormatSizes", sizes.release());
}

bool initialise(PyObject* module) {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins || !bind(module, "__builtins__", builtins.release())) return false;
    // Checked before any class is added, so an unsuitable numpy ends the import early with a clear
    // message.
    if (!check_numpy()) return false;
    if (!add_types(module) || !add_plugin_errors(module)) return false;
    if (!import_as(module, "sys", "sys") || !import_as(module, "os", "os.path") ||
        !import_as(module, "time", "time") || !import_as(module, "array", "array"))
        return false;
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    if (!threading) return false;
    Ref timer = Ref::steal(PyObject_GetAttrString(threading.get(), "Timer"));
    if (!timer) return false;
    // Stored before the bind below, because release() there gives up the local reference.
    set_field(g_imported_timer, Ref::borrow(timer.get()));
    if (!bind(module, "Timer", timer.release())) return false;
    // Both flags start as 0. bind also deals with a null from PyLong_FromLong.
    if (!bind(module, "_isInitialised", PyLong_FromLong(0)) || !bind(module, "_isOpen", PyLong_FromLong(0)))
        return false;
    if (!add_format_tables(module) || !bind(module, "__version__", PyUnicode_FromString(SONDREL_VERSION)))
        return false;
    static_cast<void>(diagnostics_on());  // the switch takes the environment of the import
    if (!close_plugins_at_exit_register()) return false;
    // numpy 2 renamed numpy.core to numpy._core and warns on the old name; the
    // core is loaded with numpy itself there.
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    // A numpy without _core is one that still uses the old name, so numpy.core is imported
    // explicitly there. With _core present the old name is not touched, which avoids the warning.
    if (!PyObject_HasAttrString(numpy.get(), "_core")) {
        Ref core = Ref::steal(PyImport_ImportModule("numpy.core"));
        if (!core) return false;
    }
    if (!bind(module, "numpy", numpy.release())) return false;
    return add_python_parts(module);  // last: they may use everything above
}

}  // namespace
}  // namespace sondrel

PyMODINIT_FUNC PyInit_sondrel(void) {
    using namespace sondrel;
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    // Set before initialise, so that code run during the import, the Python parts included, can
    // already use it.
    g_module = module;
    if (!initialise(module)) {
        SONDREL_TRACEBACK("sondrel");
        // Cleared before the reference is dropped, so g_module does not point to a freed module
        // after a failed import.
        g_module = nullptr;
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(module);  // g_module keeps it for the life of the process
    return module;
}
