// VstPlugin's preset methods, .fxp (a program) and .fxb (the bank). Listed in
// the method table of binding/vst2/vstplugin.cpp.
#pragma once

#include "binding/core/binding.h"
#include "binding/host/plugin_state.h"
#include "native/formats/vst2/vst2_processor.h"

namespace sondrel {

// run_state with the plug-in's AEffect: every VstPlugin's processor is VST 2's.
template <class Work>
bool run_effect_state(PyObject* self, Method method, Work&& work) {
    return run_state(self, method, [&](Processor& p) { work(static_cast<Vst2Processor&>(p).effect()); });
}

PyObject* VstPlugin_save_preset(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* VstPlugin_load_preset(PyObject* self, PyObject* args, PyObject* kwds, Method method);

}  // namespace sondrel
