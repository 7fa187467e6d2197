// VstPlugin's state methods: the plug-in's state as bytes, its presets as .fxp
// and .fxb files, and reset. Listed in the method table of
// binding/host/vstplugin.cpp.
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

PyObject* VstPlugin_get_state(PyObject* self, const char* fullname);
PyObject* VstPlugin_set_state(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname);
PyObject* VstPlugin_save_preset(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname);
PyObject* VstPlugin_load_preset(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname);
PyObject* VstPlugin_reset(PyObject* self, const char* fullname);

}  // namespace sondrel
