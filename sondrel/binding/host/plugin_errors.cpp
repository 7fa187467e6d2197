#include "binding/host/plugin_errors.h"

#include <cstdio>
#include <cstring>

#include "binding/core/binding.h"
#include "binding/host/plugin_errors_decl.h"
#include "native/formats/vst2/isolated_proxy.h"

namespace sondrel {

PyObject* g_plugin_error = nullptr;
PyObject* g_plugin_load_error = nullptr;
PyObject* g_plugin_crashed_error = nullptr;
PyObject* g_plugin_timeout_error = nullptr;

namespace {

// Makes sondrel.<name> beneath base and binds it on the module; *out keeps a reference.
bool add_error(PyObject* module, const char* name, const char* doc, PyObject* base, PyObject** out) {
    char qualified[64];
    std::snprintf(qualified, sizeof qualified, "sondrel.%s", name);
    Ref type = Ref::steal(PyErr_NewExceptionWithDoc(qualified, doc, base, nullptr));
    // A class made at run time keeps its doc as given in __doc__: without the signature there.
    Ref text = Ref::steal(type ? PyUnicode_FromString(std::strstr(doc, "--\n\n") + 4) : nullptr);
    if (!text || PyObject_SetAttrString(type.get(), "__doc__", text.get()) < 0) return false;
    Py_INCREF(type.get());  // the module's reference, taken over by it on success
    if (PyModule_AddObject(module, name, type.get()) < 0) {
        Py_DECREF(type.get());
        return false;
    }
    *out = type.release();
    return true;
}

}  // namespace

bool add_plugin_errors(PyObject* module) {
    return add_error(module, "PluginError", decl::PluginError::init::doc, PyExc_Exception, &g_plugin_error) &&
           add_error(module, "PluginLoadError", decl::PluginLoadError::init::doc, g_plugin_error,
                     &g_plugin_load_error) &&
           add_error(module, "PluginCrashedError", decl::PluginCrashedError::init::doc, g_plugin_error,
                     &g_plugin_crashed_error) &&
           add_error(module, "PluginTimeoutError", decl::PluginTimeoutError::init::doc, g_plugin_error,
                     &g_plugin_timeout_error);
}

PyObject* isolated_failure_error(const IsolatedFailure& failure) {
    if (failure.timed_out) return g_plugin_timeout_error;
    return failure.refused ? g_plugin_load_error : g_plugin_crashed_error;
}

}  // namespace sondrel
