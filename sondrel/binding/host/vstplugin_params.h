// VstPlugin's parameter methods: each takes a parameter by its index or its
// name (binding/host/param_keys.h). Listed in the method table of binding/host/vstplugin.cpp
// with the docstrings here.
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

PyObject* VstPlugin_set_param(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_get_param(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_param_name(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_param_label(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_param_display(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_param_properties_isswitch(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_params(PyObject* self, Method method);
PyObject* VstPlugin_set_param_text(PyObject* self, PyObject* args, PyObject* kwds, Method method);

// Their docstrings, text signatures first.

}  // namespace sondrel
