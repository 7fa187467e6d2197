/*
 * Holds the helpers the extension shares for talking to Python: traceback entries, argument
 * checks, access to the module's globals, conversions, numpy arrays and class set-up. Everything
 * here runs with the interpreter lock held. The converters and lookups signal failure by false,
 * null or -1 with a Python exception pending, so callers just pass it on. Globals are reached
 * through g_module, and numpy through the module's own "numpy" entry, so the array helpers work
 * only once module.cpp has bound that name. FloatBuffer builds on them to lend out an array's
 * storage between acquire() and release().
 */
#include "module/binding.h"

#include <frameobject.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "module/registry.h"

namespace sondrel {

// Adds an entry for native code to the pending exception's traceback, by making an empty code
// object and a frame that exist only to carry the name, file and line. The exception is taken out
// first because the calls that build these objects must not run with an error set.
void add_traceback(const char* funcname, const char* file, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(file, funcname, line);
    PyObject* globals = code ? PyDict_New() : nullptr;
    PyFrameObject* frame = globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    // Keep the original exception even if the entry could not be made.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    // Comes after the restore, because the entry is attached to whichever exception is current.
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

// The format has no argument units, only a colon and the name, so one positional or keyword
// argument is enough to raise a TypeError that names the function. A name too long for the buffer
// is cut short, not overrun.
bool parse_no_args(PyObject* args, PyObject* kwds, const char* fname) {
    static const char* kwlist[] = {nullptr};
    char format[128];
    std::snprintf(format, sizeof format, ":%s", fname);
    return PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kwlist)) != 0;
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

// Returns a new reference, although the dict lookup lends a borrowed one. With no module yet, the
// lookup counts as a missing name and gives NameError.
PyObject* module_global(const char* name) {
    PyObject* dict = module_dict();
    PyObject* value = dict ? PyDict_GetItemString(dict, name) : nullptr;
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return nullptr;
    }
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
    // -1 is also a legitimate value, so only a pending exception marks it as a failure.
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

// Reads a fixed-size field that need not be terminated: the text ends at the first zero byte or at
// cap. With cap 8 and the bytes "Gain", 0, "xyz", n is 4 and the result is "Gain". Bytes that are
// not valid UTF-8 become replacement characters instead of raising.
PyObject* text_from_buffer(const char* buf, std::size_t cap) {
    const void* zero = std::memchr(buf, 0, cap);
    std::size_t n = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buf) : cap;
    return PyUnicode_DecodeUTF8(buf, static_cast<Py_ssize_t>(n), "replace");
}

bool object_to_int(PyObject* obj, int* out, bool parse_texts) {
    const bool text = PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj);
    // Numbers go through int(), so 3.9 gives 3. Text such as "42" is parsed only with parse_texts;
    // otherwise it is sent to the index protocol, which refuses it with TypeError.
    Ref n = Ref::steal(text && !parse_texts ? PyNumber_Index(obj) : PyNumber_Long(obj));
    if (!n) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // A value beyond long long comes back as -1 with overflow set and no exception, so it passes
    // the check above and is caught here. 2147483648 fits long long but exceeds a 32-bit INT_MAX,
    // and ends in the same OverflowError.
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

// Takes str, bytes or a path-like object and encodes it as the file system expects. A path with an
// embedded null character is refused, so the bytes can serve as a C string.
bool path_to_bytes(PyObject* obj, Ref& out) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(obj, &bytes)) return false;
    out = Ref::steal(bytes);
    return true;
}

// The result is borrowed: callers must not release it.
PyTypeObject* ndarray_type() {
    Ref numpy = Ref::steal(module_global("numpy"));
    if (!numpy) return nullptr;
    Ref type = Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
    if (!type) return nullptr;
    if (!PyType_Check(type.get())) {
        PyErr_SetString(PyExc_TypeError, "numpy.ndarray is not a type object");
        return nullptr;
    }
    // numpy keeps its type alive for the life of the process.
    return reinterpret_cast<PyTypeObject*>(type.get());
}

PyObject* new_float_array(Py_ssize_t n) {
    Ref numpy = Ref::steal(module_global("numpy"));
    if (!numpy) return nullptr;
    Ref zeros = Ref::steal(PyObject_GetAttrString(numpy.get(), "zeros"));
    if (!zeros) return nullptr;
    // The shape is a tuple of its own, (n,), which is then packed as the single positional
    // argument: the call is zeros((n,), dtype="f"), giving n float32 zeros.
    Ref shape = Ref::steal(Py_BuildValue("(n)", n));
    Ref kw = Ref::steal(Py_BuildValue("{s:s}", "dtype", "f"));
    if (!shape || !kw) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, shape.get()));
    if (!args) return nullptr;
    return PyObject_Call(zeros.get(), args.get(), kw.get());
}

PyObject* empty_float_array() { return new_float_array(0); }

// Only fills in the struct; the type is unusable until PyType_Ready has run on it, which add_types
// in module.cpp does. The GC flag means instances must be allocated and freed through the
// collector's functions, and tp_traverse has to report the references they own.
PyTypeObject make_class(const char* name, Py_ssize_t basicsize, const char* doc, PyTypeObject* base,
                        const ClassSlots& slots) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = basicsize;
    t.tp_doc = doc;
    t.tp_base = base;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_new = slots.tp_new;
    t.tp_init = slots.tp_init;
    t.tp_dealloc = slots.tp_dealloc;
    t.tp_traverse = slots.tp_traverse;
    t.tp_clear = slots.tp_clear;
    t.tp_methods = slots.tp_methods;
    return t;
}

// Any view held before is given back first, and a failed call leaves none held. A float64 array
// fails on its item size of 8, while a float32 slice such as a[::2] passes the type test and fails
// on contiguity.
bool FloatBuffer::acquire(PyObject* obj, const char* argname, bool writable) {
    release();
    PyTypeObject* nd = ndarray_type();
    if (!nd) return false;
    if (!check_arg_type(obj, nd, argname, false)) return false;
    // Ask with strides first, so the element type is judged before the layout.
    if (PyObject_GetBuffer(obj, &view_, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) < 0) {
        if (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Writable contiguous float array required");
        }
        return false;
    }
    // Set as soon as the view exists, so that release() in the rejections below really gives it
    // back.
    held_ = true;
    const char* fmt = view_.format ? view_.format : "B";
    // Skips a byte-order mark, so "<f" compares as "f"; ">f" keeps its mark and is refused. A
    // missing format means unsigned bytes in the buffer protocol, hence "B" above.
    if (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@') ++fmt;
    if (view_.ndim != 1 || view_.itemsize != 4 || std::strcmp(fmt, "f") != 0) {
        release();
        PyErr_SetString(PyExc_TypeError, "Float array required");
        return false;
    }
    if (!PyBuffer_IsContiguous(&view_, 'C')) {
        release();
        PyErr_SetString(PyExc_TypeError, "Contiguous float array required");
        return false;
    }
    size_ = view_.shape[0];
    return true;
}

// May be called repeatedly: held_ ensures that a view is returned once.
void FloatBuffer::release() {
    // A thread unwound at interpreter exit holds no lock: the view is left.
    if (held_ && !interpreter_finalizing()) PyBuffer_Release(&view_);
    held_ = false;
    size_ = 0;
}

}  // namespace sondrel
