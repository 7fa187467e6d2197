// sondrel.set_diagnostics: the switch of the module's diagnostic lines, here and
// in the processes started from here.
#include "binding/core/binding.h"
#include "binding/core/registry.h"
#include "binding/module/diagnostics_decl.h"

namespace sondrel {

PyObject* set_diagnostics(PyObject*, PyObject* args, PyObject* kwds) {
    int on = 0;
    if (!parse<decl::set_diagnostics>(args, kwds, &on)) return nullptr;
    // The environment first: a process started from here, once the switch is
    // set, must not find the old value there.
    Ref os = Ref::steal(module_global("os"));
    Ref environ = os ? Ref::steal(PyObject_GetAttrString(os.get(), "environ")) : Ref();
    Ref value = Ref::steal(PyUnicode_FromString(on ? "1" : "0"));
    if (!environ || !value || PyMapping_SetItemString(environ.get(), kDiagnosticsVariable, value.get()) < 0)
        return nullptr;
    const bool previous = diagnostics_on();
    switch_diagnostics(on != 0);
    return PyBool_FromLong(previous);
}

}  // namespace sondrel
