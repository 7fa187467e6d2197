// Plugin's state methods: the plug-in's state as bytes, and reset. Listed in
// the method table of binding/host/plugin.cpp; run_state is the presets' too
// (binding/vst2/vstplugin_presets.cpp).
#pragma once

#include "binding/core/binding.h"
#include "binding/host/plugin_object.h"

namespace sondrel {

PyObject* Plugin_get_state(PyObject* self, Method method);
PyObject* Plugin_set_state(PyObject* self, PyObject* args, PyObject* kwds, Method method);
PyObject* Plugin_reset(PyObject* self, Method method);

// Runs a state operation on the plug-in with the interpreter lock released;
// false with the exception set if the plug-in was closed meanwhile or memory ran out.
template <class Work>
bool run_state(PyObject* self, Method method, Work&& work) {
    return run_released_allocating(self, method,
                                   [&](const PluginInstance& instance) { work(*instance.processor()); });
}

}  // namespace sondrel
