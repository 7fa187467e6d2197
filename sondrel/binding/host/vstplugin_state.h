// VstPlugin's state methods: the plug-in's state as bytes, its presets as .fxp
// and .fxb files, and reset. Listed in the method table of
// binding/host/vstplugin.cpp.
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

PyObject* VstPlugin_get_state(PyObject* self, Method method);
PyObject* VstPlugin_set_state(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_save_preset(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_load_preset(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_reset(PyObject* self, Method method);

}  // namespace sondrel
