/*
 * Lets long native work, done with the interpreter lock released, be watched and stopped from
 * Python. start() notes whether it runs on the main thread and sets up a callable or a tqdm bar;
 * the work then calls keep_going() through the RenderControl, which takes the lock, runs signal
 * handlers and passes progress to show(). An exception raised there is stored in the object and
 * stops the work. finish() must follow with the lock held: it raises the stored exception again or
 * shows the final count, and closes the bar.
 */
#include "binding/host/python_control.h"

#include <cstring>

#include "native/host/live_plugins.h"
#include "binding/host/plugin_args.h"

namespace sondrel {
namespace {

// Signals reach Python's handlers on the main thread only.
bool on_main_thread() {
    static unsigned long main = 0;
    // The ident is looked up once and kept. 0 means not known yet: a lookup that fails gives false
    // and is tried again at the next call.
    if (!main) {
        KeptError kept;
        Ref threading = Ref::steal(PyImport_ImportModule("threading"));
        Ref thread = Ref::steal(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
        Ref ident = Ref::steal(thread ? PyObject_GetAttrString(thread.get(), "ident") : nullptr);
        main = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    }
    return PyThread_get_thread_ident() == main;
}

}  // namespace

PythonControl::PythonControl() {
    control_.keep_going = keep_going;
    // control_ points back at its own object, so a PythonControl has to stay where it was built
    // while the work runs.
    control_.ctx = this;
}

PythonControl::~PythonControl() {
    // Still set only when finish() was not called after a stop; finish() hands the references on
    // and nulls them.
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

bool PythonControl::start(PyObject* progress, const char* caller, long long total) {
    main_thread_ = on_main_thread();
    if (!progress || progress == Py_None || progress == Py_False) return true;
    if (progress != Py_True) {
        if (!PyCallable_Check(progress)) {
            PyErr_Format(PyExc_TypeError, "%s: progress must be True, False or a callable (got %s)", caller,
                         Py_TYPE(progress)->tp_name);
            return false;
        }
        callable_ = Ref::borrow(progress);
        return true;
    }
    Ref tqdm = Ref::steal(PyImport_ImportModule("tqdm"));
    if (!tqdm) {
        // Only a failed import is reworded; another exception raised while tqdm loads passes
        // through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError,
                     "%s: progress=True shows a tqdm bar, and tqdm is not installed (pip install tqdm, "
                     "or sondrel[progress]); pass a callable to be told (done, total) frames instead",
                     caller);
        return false;
    }
    // The bar is named by the method.
    const char* dot = std::strrchr(caller, '.');
    // "VstPlugin.process" gives "process"; a caller without a dot is used whole.
    const char* method = dot ? dot + 1 : caller;
    Ref make = Ref::steal(PyObject_GetAttrString(tqdm.get(), "tqdm"));
    Ref no_args = Ref::steal(make ? PyTuple_New(0) : nullptr);
    Ref kwds = Ref::steal(no_args ? Py_BuildValue("{s:L,s:s,s:O,s:s}", "total", total, "unit", "frame",
                                                  "unit_scale", Py_True, "desc", method)
                                  : nullptr);
    // A null from a step above is carried down to kwds, so this one check covers them all.
    if (!kwds) return false;
    bar_ = Ref::steal(PyObject_Call(make.get(), no_args.get(), kwds.get()));
    return static_cast<bool>(bar_);
}

// With the interpreter lock: progress as far as done, the bar's total kept to total.
bool PythonControl::show(long long done, long long total) {
    // A render that reaches its end between two looks is told so once, not again by finish().
    if (done == shown_ && total == shown_total_) return true;
    if (callable_) {
        Ref r = Ref::steal(PyObject_CallFunction(callable_.get(), "LL", done, total));
        shown_ = done;
        shown_total_ = total;
        return static_cast<bool>(r);
    }
    if (!bar_) return true;
    // The total is set before the update, so the bar redraws against the new one.
    shown_total_ = total;
    Ref t = Ref::steal(PyLong_FromLongLong(total));
    if (!t || PyObject_SetAttrString(bar_.get(), "total", t.get()) != 0) return false;
    // update() takes an increment: with 100 frames shown and 250 done it is given 150.
    Ref r = Ref::steal(PyObject_CallMethod(bar_.get(), "update", "L", done - shown_));
    shown_ = done;
    return static_cast<bool>(r);
}

bool PythonControl::keep_going(void* ctx, long long done, long long total) {
    auto* self = static_cast<PythonControl*>(ctx);
    if (!self->main_thread_ && !self->callable_ && !self->bar_) return true;  // nothing to ask
    // At closing, the lock is no longer asked for and the work runs on without Python. Once an
    // exception is stored the answer stays false, and nothing is fetched over it.
    if (live_plugins_closing() || self->type_) return !self->type_;
    const PyGILState_STATE held = PyGILState_Ensure();
    bool go = true;
    if (self->main_thread_ && PyErr_CheckSignals() != 0) go = false;
    if (go) go = self->show(done, total);
    // The exception is moved out of the thread's state, since the work still has to unwind without
    // the lock.
    if (!go) PyErr_Fetch(&self->type_, &self->value_, &self->traceback_);
    PyGILState_Release(held);
    return go;
}

bool PythonControl::finish() {
    bool ok = !type_;
    if (ok)
        ok = show(control_.done, control_.done);
    else
        PyErr_Restore(type_, value_, traceback_);
    // PyErr_Restore took over the references, so the destructor must not drop them again.
    type_ = value_ = traceback_ = nullptr;
    if (bar_) {
        // Closed whatever happened; an exception on the way is kept across it.
        KeptError kept;
        Ref r = Ref::steal(PyObject_CallMethod(bar_.get(), "close", nullptr));
    }
    return ok;
}

}  // namespace sondrel
