/*
 * Supports the Python-visible operations with error reporting, argument conversion, printing,
 * numpy array creation, class set-up and buffer access. Failures generally leave a Python
 * exception set and come back as null, false or -1, so a caller only has to pass them up until a
 * wrapper adds its entry through add_traceback. Numpy functions are found through the module's own
 * numpy global and kept in g_numpy, which is emptied when that global is seen to have changed.
 * Array creation and FloatBuffer both depend on that cache, and the cache depends on g_module
 * being set.
 */
#include "binding/core/binding.h"

#include <frameobject.h>

#include <climits>
#include <cstring>

#include "binding/core/registry.h"

namespace sondrel {

// Builds an empty code object and a frame for it, solely so that PyTraceBack_Here has something to
// record. The pending exception is set aside first, because these Python calls must not run with
// one set.
void add_traceback(const char* funcname, const char* file, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(file, funcname, line);
    PyObject* globals = code ? PyDict_New() : nullptr;
    PyFrameObject* frame = globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    // Keep the original exception even if the entry could not be made.
    PyErr_Clear();
    // PyTraceBack_Here extends the exception that is currently set, so the original has to be back
    // in place before it runs.
    PyErr_Restore(type, value, tb);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

void arg_type_error(const char* argname, PyTypeObject* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", argname,
                 expected->tp_name, Py_TYPE(got)->tp_name);
}

bool check_arg_type(PyObject* obj, PyTypeObject* type, const char* argname, bool allow_none) {
    if (allow_none && obj == Py_None) return true;
    if (PyObject_TypeCheck(obj, type)) return true;
    arg_type_error(argname, type, obj);
    return false;
}

void cast_error(PyObject* obj, PyTypeObject* type) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %s to %s", Py_TYPE(obj)->tp_name, type->tp_name);
}

PyObject* module_dict() { return g_module ? PyModule_GetDict(g_module) : nullptr; }

PyObject* module_global(const char* name) {
    PyObject* dict = module_dict();
    PyObject* value = dict ? PyDict_GetItemString(dict, name) : nullptr;
    // A null dictionary, before the module exists, also ends here and is reported as a NameError.
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return nullptr;
    }
    // The dictionary only lends its reference. The caller gets its own, so rebinding the name
    // cannot free the value while it is in use.
    Py_INCREF(value);
    return value;
}

bool set_module_global(const char* name, PyObject* value) {
    PyObject* dict = module_dict();
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "sondrel is not initialised");
        return false;
    }
    return PyDict_SetItemString(dict, name, value) == 0;
}

int module_global_int(const char* name, long* out) {
    Ref v = Ref::steal(module_global(name));
    if (!v) return -1;
    long n = PyLong_AsLong(v.get());
    // -1 is also a valid value, so it counts as a failure only with an exception pending.
    if (n == -1 && PyErr_Occurred()) return -1;
    *out = n;
    return 0;
}

bool py_print(PyObject* item) {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        return false;
    }
    Ref hold = Ref::borrow(out);  // a write may rebind sys.stdout
    if (PyFile_WriteObject(item, out, Py_PRINT_RAW) < 0) return false;
    return PyFile_WriteString("\n", out) == 0;
}

bool py_print_text(const char* text) {
    Ref s = Ref::steal(PyUnicode_FromString(text));
    return s && py_print(s.get());
}

PyObject* text_from_buffer(const char* buf, std::size_t cap) {
    const void* zero = std::memchr(buf, 0, cap);
    // Without a zero the whole buffer is text: with cap 8, "abc" and a zero give 3 bytes, while
    // eight non-zero bytes give 8.
    std::size_t n = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buf) : cap;
    return PyUnicode_DecodeUTF8(buf, static_cast<Py_ssize_t>(n), "replace");
}

bool object_to_int(PyObject* obj, int* out, bool parse_texts) {
    const bool text = PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj);
    // PyNumber_Long would turn "12" into 12, whereas PyNumber_Index raises TypeError for any text.
    // Other objects take PyNumber_Long, so 3.9 becomes 3.
    Ref n = Ref::steal(text && !parse_texts ? PyNumber_Index(obj) : PyNumber_Long(obj));
    if (!n) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // A value too big for long long sets overflow without raising, and one such as 2147483648 fits
    // long long but not int. Both get the same OverflowError.
    if (overflow || v < INT_MIN || v > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

bool object_to_float(PyObject* obj, float* out) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = static_cast<float>(d);
    return true;
}

bool path_to_bytes(PyObject* obj, Ref& out) {
    PyObject* bytes = nullptr;
    // The converter hands over a new bytes object, which out then owns. On failure out keeps what
    // it held.
    if (!PyUnicode_FSConverter(obj, &bytes)) return false;
    out = Ref::steal(bytes);
    return true;
}

namespace {

// What was found on the module's `numpy` global when it was last looked at. A
// script may rebind the global: the names are looked up again on the new one.
struct NumpyNames {
    PyObject* numpy = nullptr;  // the global seen; all owned
    PyObject* zeros = nullptr;
    PyObject* empty = nullptr;
    PyObject* float32 = nullptr;  // numpy.dtype('f')
    PyObject* concatenate = nullptr;
    PyObject* ndarray = nullptr;
};
// Each filled slot was found on the numpy held beside it, and null means not looked up yet. These
// are plain pointers, so nothing is released when the process exits.
NumpyNames g_numpy;

PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

// The current `numpy` global, borrowed from the cache, which it empties when
// the global changed since.
PyObject* current_numpy() {
    // Made once and kept. An interned key usually lets the dictionary match by pointer without
    // comparing text.
    static PyObject* const key = interned("numpy");
    PyObject* dict = module_dict();
    PyObject* numpy = dict && key ? PyDict_GetItemWithError(dict, key) : nullptr;
    if (!numpy) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", "numpy");
        return nullptr;
    }
    if (numpy != g_numpy.numpy) {
        Py_INCREF(numpy);
        NumpyNames old = g_numpy;
        // The new global goes in with all other slots null, so names found on the old numpy cannot
        // be mixed with it.
        g_numpy = NumpyNames{numpy};
        // Released last: a destructor may look at the cache again.
        Py_XDECREF(old.zeros);
        Py_XDECREF(old.empty);
        Py_XDECREF(old.float32);
        Py_XDECREF(old.concatenate);
        Py_XDECREF(old.ndarray);
        Py_XDECREF(old.numpy);
    }
    // Read from the cache again, since a destructor run by the releases above may have changed it.
    return g_numpy.numpy;
}

// numpy.<name> through the cache, as a new reference.
PyObject* numpy_name(PyObject* NumpyNames::*slot, const char* name) {
    PyObject* numpy = current_numpy();
    if (!numpy) return nullptr;
    if (!(g_numpy.*slot)) {
        PyObject* found = PyObject_GetAttrString(numpy, name);
        if (!found) return nullptr;
        if (g_numpy.numpy != numpy) return found;  // rebound while looking: not kept
        // The cache keeps the reference the lookup returned, and the caller gets a second one
        // below, so a later rebind cannot free the object during its call.
        g_numpy.*slot = found;
    }
    return Ref::borrow(g_numpy.*slot).release();
}

}  // namespace

PyTypeObject* ndarray_type() {
    Ref type = Ref::steal(numpy_name(&NumpyNames::ndarray, "ndarray"));
    if (!type) return nullptr;
    // A script can bind any object as numpy, and callers use the result in type checks that need a
    // real type.
    if (!PyType_Check(type.get())) {
        PyErr_SetString(PyExc_TypeError, "numpy.ndarray is not a type object");
        return nullptr;
    }
    // numpy keeps its type alive for the life of the process.
    return reinterpret_cast<PyTypeObject*>(type.get());
}

namespace {

// numpy.zeros(shape, 'f'): the dtype by position, no keyword dict.
PyObject* float_zeros(Ref shape) {
    static PyObject* const dtype = interned("f");
    // A null shape comes with its exception already set, so the lookup is skipped and that
    // exception is the one reported.
    Ref zeros = Ref::steal(shape ? numpy_name(&NumpyNames::zeros, "zeros") : nullptr);
    if (!zeros || !dtype) return nullptr;
    PyObject* args[] = {shape.get(), dtype};
    return PyObject_Vectorcall(zeros.get(), args, 2, nullptr);
}

}  // namespace

PyObject* new_float_array(Py_ssize_t n) { return float_zeros(Ref::steal(PyLong_FromSsize_t(n))); }

PyObject* new_float_frames(Py_ssize_t channels, Py_ssize_t frames) {
    // Channels come first: (2, 512) gives two rows of 512 values, each channel contiguous in
    // memory.
    return float_zeros(Ref::steal(Py_BuildValue("(nn)", channels, frames)));
}

PyObject* new_unfilled_float_array(Py_ssize_t n) {
    Ref empty = Ref::steal(numpy_name(&NumpyNames::empty, "empty"));
    if (!empty) return nullptr;
    PyObject* numpy = g_numpy.numpy;
    if (!g_numpy.float32) {
        Ref dtype = Ref::steal(PyObject_GetAttrString(numpy, "dtype"));
        Ref made = Ref::steal(dtype ? PyObject_CallFunction(dtype.get(), "s", "f") : nullptr);
        if (!made) return nullptr;
        if (g_numpy.numpy == numpy && !g_numpy.float32) g_numpy.float32 = made.release();
    }
    // Held through the call, because a rebind during it would make the cache drop its own
    // reference.
    Ref dtype = Ref::borrow(g_numpy.float32);
    Ref shape = Ref::steal(dtype ? PyLong_FromSsize_t(n) : nullptr);
    if (!shape) return nullptr;
    // A dtype object, not a text: numpy has nothing to parse.
    PyObject* args[] = {shape.get(), dtype.get()};
    return PyObject_Vectorcall(empty.get(), args, 2, nullptr);
}

PyObject* concatenate_arrays(PyObject* arrays) {
    Ref concatenate = Ref::steal(numpy_name(&NumpyNames::concatenate, "concatenate"));
    if (!concatenate) return nullptr;
    PyObject* args[] = {arrays};
    return PyObject_Vectorcall(concatenate.get(), args, 1, nullptr);
}

bool is_plain_float_array(PyObject* obj) {
    PyTypeObject* nd = ndarray_type();
    if (!nd) {
        PyErr_Clear();  // only a question: the caller's own way reports the fault
        return false;
    }
    // An exact match: an instance of a subclass gets false even if its data would qualify.
    if (Py_TYPE(obj) != nd) return false;
    Py_buffer view;
    // Asking for strides and accepting read-only memory lets such arrays be judged by the test
    // below instead of failing here.
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return false;
    }
    const char* fmt = view.format ? view.format : "B";
    // A null format means unsigned bytes in the buffer protocol. One leading mark is skipped, so
    // "<f" passes as "f", while ">f", with swapped bytes, keeps its mark and fails.
    if (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@') ++fmt;
    const bool plain = !view.readonly && view.ndim == 1 && view.itemsize == 4 && std::strcmp(fmt, "f") == 0 &&
                       PyBuffer_IsContiguous(&view, 'C');
    PyBuffer_Release(&view);
    return plain;
}

PyObject* empty_float_array() { return new_float_array(0); }

// Fills in a static type that PyType_Ready must still complete: it sets the type's own class, left
// null here, and inherits unset slots such as the tp_free that dealloc calls. The name and doc
// pointers are stored, not copied, so the texts must outlive the type.
PyTypeObject make_class_with(const char* name, Py_ssize_t basicsize, const char* doc, PyTypeObject* base,
                             const ClassSlots& slots, inquiry clear, destructor dealloc) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = basicsize;
    t.tp_doc = doc;
    // Only the address is stored, so the base need not be filled in yet when this runs during
    // static initialisation.
    t.tp_base = base;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_new = slots.tp_new;
    t.tp_init = slots.tp_init;
    t.tp_dealloc = dealloc;
    t.tp_traverse = slots.tp_traverse;
    t.tp_clear = clear;
    t.tp_methods = slots.tp_methods;
    return t;
}

bool FloatBuffer::acquire(PyObject* obj, const char* argname, bool writable, bool frames) {
    // Drops any earlier view first, so one FloatBuffer can be reused and a failed acquire leaves
    // it holding nothing.
    release();
    PyTypeObject* nd = ndarray_type();
    if (!nd) return false;
    if (!check_arg_type(obj, nd, argname, false)) return false;
    // Ask with strides first, so the element type is judged before the layout.
    if (PyObject_GetBuffer(obj, &view_, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) < 0) {
        // A refusal by the array, such as numpy's ValueError for read-only memory, becomes a
        // TypeError. Other exceptions pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Writable contiguous float array required");
        }
        return false;
    }
    // From here on the view is owned, so each refusal below releases it, and does so before
    // raising to keep the clean-up from running with an exception pending.
    held_ = true;
    const char* fmt = view_.format ? view_.format : "B";
    if (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@') ++fmt;
    const bool shaped = view_.ndim == 1 || (frames && view_.ndim == 2);
    if (!shaped || view_.itemsize != 4 || std::strcmp(fmt, "f") != 0) {
        release();
        PyErr_SetString(PyExc_TypeError, "Float array required");
        return false;
    }
    // A slice such as a[::2] steps 8 bytes between values and is refused, since users of data()
    // read the values one after another.
    if (!PyBuffer_IsContiguous(&view_, 'C')) {
        release();
        PyErr_SetString(PyExc_TypeError, "Contiguous float array required");
        return false;
    }
    // len is in bytes and covers all channels: a (2, 512) array has 4096 bytes, so size() is 1024
    // while frames() is 512.
    size_ = view_.len / 4;
    return true;
}

// Can be called repeatedly: held_ lets the view go back only once, whether the call comes from
// acquire, a caller or the destructor.
void FloatBuffer::release() {
    // A thread unwound at interpreter exit holds no lock: the view is left.
    if (held_ && !interpreter_finalizing()) PyBuffer_Release(&view_);
    held_ = false;
    size_ = 0;
}

}  // namespace sondrel
