// Plugin as a Python reader expects it: called as process() is, a repr that
// says what it is, info() and program(), and the parameters mapping (its items
// are sondrel.Parameter, written in Python: sondrel/python/parameters.py).
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

PyObject* Plugin_call(PyObject* self, PyObject* args, PyObject* kwds);
// self(audio, samplerate=None, **kw) as self.process(audio, **kw), samplerate
// passed on when given (Plugin's and Chain's __call__); who names the call in
// its argument errors ("VstPlugin()").
PyObject* call_process(PyObject* self, PyObject* args, PyObject* kwds, const char* who);
// The slot form of a declared __call__: through its entry in the method table.
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* Plugin_repr(PyObject* self, Method method);
PyObject* Plugin_info(PyObject* self, Method method);
PyObject* Plugin_program(PyObject* self, Method method);
PyObject* Plugin_param_index(PyObject* self, PyObject* args, PyObject* kwds, Method method);

// The type's slots for the above: tp_call, tp_repr and the parameters getter.
void set_plugin_python_slots(PyTypeObject* type);

}  // namespace sondrel
