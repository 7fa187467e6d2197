// Plugin's parameter methods: each takes a parameter by its index or its
// name (binding/host/param_keys.h). Listed in the method table of binding/host/plugin.cpp
// with the docstrings here.
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

PyObject* Plugin_set_param(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* Plugin_get_param(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* Plugin_param_name(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* Plugin_param_label(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* Plugin_param_display(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* Plugin_param_properties_isswitch(PyObject* self, PyObject* args, PyObject* kwds, Method method);
// The value in the parameter's own units (Processor::to_plain), and set from one.
PyObject* Plugin_param_value(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* Plugin_set_param_value(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* Plugin_params(PyObject* self, Method method);
PyObject* Plugin_set_param_text(PyObject* self, PyObject* args, PyObject* kwds, Method method);

// Their docstrings, text signatures first.

}  // namespace sondrel
