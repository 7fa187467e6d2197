// millitimeout and millisleep: a sleep made of a threading.Timer started and joined.
#include "binding/core/binding.h"
#include "binding/core/registry.h"
#include "binding/module/timers_decl.h"

namespace sondrel {

// Sleeps by starting a Timer for the given milliseconds and joining it. The timer's callback is
// millitimeout, which just returns 0; 250 ms becomes an interval of 0.25 s.
PyObject* millitimeout(PyObject*) { return PyLong_FromLong(0); }

PyObject* millisleep(PyObject*, PyObject* args, PyObject* kwds) {
    int ms = 0;
    if (!parse<decl::millisleep>(args, kwds, &ms)) return nullptr;

    Ref interval = Ref::steal(PyFloat_FromDouble(ms * 0.001));
    Ref timer_class = Ref::steal(module_global("Timer"));
    Ref target = timer_class ? Ref::steal(module_global("millitimeout")) : Ref();
    if (!interval || !target) return nullptr;
    Ref timer = Ref::steal(PyObject_CallFunctionObjArgs(timer_class.get(), interval.get(), target.get(), nullptr));
    Ref started = Ref::steal(timer ? PyObject_CallMethod(timer.get(), "start", nullptr) : nullptr);
    // The interval is also join's timeout, so the wait ends then even if the timer's thread has
    // not finished. A failed step leaves the later ones null and its exception in place.
    Ref joined = Ref::steal(started ? PyObject_CallMethod(timer.get(), "join", "O", interval.get()) : nullptr);
    if (!joined) return nullptr;
    return new_none();
}

}  // namespace sondrel
