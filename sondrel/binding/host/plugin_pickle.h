// Pickling a Plugin: __reduce__ gives what rebuilds it, and the module's
// _rebuild_plugin rebuilds it (where the pickle is read, perhaps another machine).
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

// Plugin.__reduce__: (sondrel._rebuild_plugin, (class, path, keywords, program, state,
// values)): values, every parameter's, only where the state is a chunk;
// with the instance's __dict__ third when a subclass's instance has one.
PyObject* Plugin_reduce(PyObject* self, Method method);

}  // namespace sondrel
