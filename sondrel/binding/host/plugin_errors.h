// The exceptions of a plug-in's failures beyond the module's own errors:
// sondrel.PluginError and, beneath it, PluginLoadError, PluginCrashedError and
// PluginTimeoutError. Made and bound at initialization, kept for the life of
// the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace sondrel {

struct IsolatedFailure;

extern PyObject* g_plugin_error;
extern PyObject* g_plugin_load_error;
extern PyObject* g_plugin_crashed_error;
extern PyObject* g_plugin_timeout_error;

bool add_plugin_errors(PyObject* module);

// The class an isolated plug-in's failure raises: PluginTimeoutError when it
// did not answer in time, PluginLoadError when it was refused at load for what
// it claims (as the scanner's verdict "refused"), else PluginCrashedError.
PyObject* isolated_failure_error(const IsolatedFailure& failure);

}  // namespace sondrel
