// VstPlugin's preset methods, .fxp (a program) and .fxb (the bank). Listed in
// the method table of binding/vst2/vstplugin.cpp.
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

PyObject* VstPlugin_save_preset(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_load_preset(PyObject* self, PyObject* args, PyObject* kwds, Method method);

}  // namespace sondrel
