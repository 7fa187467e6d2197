// millitimeout and millisleep: a sleep made of a threading.Timer started and joined.
#include "binding/binding.h"
#include "module/registry.h"

namespace sondrel {

PyObject* millitimeout(PyObject*, PyObject* args, PyObject* kwds) {
    if (!parse_no_args(args, kwds, "millitimeout")) return SONDREL_FAIL("sondrel.millitimeout");
    return PyLong_FromLong(0);
}

PyObject* millisleep(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"ms", nullptr};
    int ms = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i:millisleep", const_cast<char**>(kwlist), &ms))
        return SONDREL_FAIL("sondrel.millisleep");

    // Timer counts in seconds, so 250 ms becomes 0.25.
    Ref interval = Ref::steal(PyFloat_FromDouble(ms * 0.001));
    Ref timer_class = Ref::steal(module_global("Timer"));
    // Looked up only once the class was found, so that this lookup never follows a failed one with
    // its exception still pending. An empty target therefore stands for either failure in the
    // check below.
    Ref target = timer_class ? Ref::steal(module_global("millitimeout")) : Ref();
    if (!interval || !target) return SONDREL_FAIL("sondrel.millisleep");
    Ref timer = Ref::steal(PyObject_CallFunctionObjArgs(timer_class.get(), interval.get(), target.get(), nullptr));
    if (!timer) return SONDREL_FAIL("sondrel.millisleep");
    Ref started = Ref::steal(PyObject_CallMethod(timer.get(), "start", nullptr));
    if (!started) return SONDREL_FAIL("sondrel.millisleep");
    // The interval also bounds this wait. Thread.join returns None on a timeout as well as for a
    // finished thread, so getting past this step does not prove that the callback has run.
    Ref joined = Ref::steal(PyObject_CallMethod(timer.get(), "join", "O", interval.get()));
    if (!joined) return SONDREL_FAIL("sondrel.millisleep");
    Py_RETURN_NONE;
}

}  // namespace sondrel
