// Shared mechanics of every Python-visible operation of the module: owned
// references, the traceback entry a failing operation adds for itself, the
// argument errors, printing, module-global lookups and float32 array access.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <type_traits>

#include "native/base/native_print.h"
#include "native/base/not_copyable.h"

namespace sondrel {

// True once the interpreter is shutting down. A thread still in our code then
// is unwound without the interpreter lock, and must not release references.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Owning reference: the only place that releases a reference we hold.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) {
        Ref r;
        r.p_ = o;
        return r;
    }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return steal(o);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() {
        if (p_ && !interpreter_finalizing()) Py_DECREF(p_);
    }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* o = p_;
        p_ = nullptr;
        return o;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Holds the exception being raised while clean-up code calls Python, and
// raises it again when it goes out of scope; the clean-up's own errors are dropped.
class KeptError {
public:
    KeptError() { PyErr_Fetch(&type_, &value_, &traceback_); }
    KeptError(const KeptError&) = delete;
    KeptError& operator=(const KeptError&) = delete;
    ~KeptError() {
        PyErr_Clear();
        PyErr_Restore(type_, value_, traceback_);
    }

private:
    PyObject *type_, *value_, *traceback_;
};

// Runs work() -- native work that touches no Python object and throws nothing
// (file decoding, long kernels) -- while other Python threads run. Taking the
// lock back at interpreter exit ends a daemon thread by unwinding its stack,
// which is why this is no destructor's job.
template <typename Work>
void without_interpreter_lock(Work work) {
    PyThreadState* state = PyEval_SaveThread();
    work();
    PyEval_RestoreThread(state);
}

// The one way to store into an owned object field: the field takes value's
// reference and the old value is released afterwards, so a destructor running
// during the release sees a consistent object. set_field(f, Ref::borrow(x)),
// set_field(f, Ref::steal(PyLong_FromLong(0))), set_field(f, none()).
inline void set_field(PyObject*& field, Ref value) {
    PyObject* old = field;
    field = value.release();
    Py_XDECREF(old);
}

// Object fields start as None, and tp_clear puts None back. A method whose
// result is None returns new_none().
inline PyObject* new_none() {
    Py_INCREF(Py_None);
    return Py_None;
}
inline Ref none() { return Ref::borrow(Py_None); }

// Adds a traceback entry "funcname" at file:line to the exception being raised.
void add_traceback(const char* funcname, const char* file, int line);
#define SONDREL_TRACEBACK(name) ::sondrel::add_traceback((name), __FILE__, __LINE__)

// Adds the entry and returns null: `return SONDREL_FAIL("sondrel.X.y");`. For
// an inner operation's own entry below the method's (real_stretch, _realtick);
// the method's entry comes from its line in the method table.
#define SONDREL_FAIL(name) (SONDREL_TRACEBACK(name), nullptr)

// The qualified name's last part, "stretch" of "sondrel.AudioSnippet.stretch":
// a method is listed by its qualified name alone.
constexpr const char* last_name_part(const char* qualname) {
    const char* part = qualname;
    for (const char* c = qualname; *c; ++c)
        if (*c == '.') part = c + 1;
    return part;
}

// A declared method's name, carried from its declaration to its messages and
// its traceback entry: traceback is the qualified name
// ("sondrel.VstPlugin.process"), shown() the name its messages start with
// ("VstPlugin.process"), bare() the method's own ("process").
struct Method {
    const char* traceback;
    constexpr const char* shown() const { return traceback + sizeof "sondrel." - 1; }
    constexpr const char* bare() const { return last_name_part(traceback); }
};

// What a method table lists: the implementation's result, with the traceback
// entry "qualname" at the table line added when it failed. An implementation
// returns a new reference, or null with the exception set, and nothing more.
inline PyObject* traced(PyObject* result, const char* qualname, const char* file, int line) {
    if (!result) add_traceback(qualname, file, line);
    return result;
}
inline int traced_init(int result, const char* qualname, const char* file, int line) {
    if (result < 0) add_traceback(qualname, file, line);
    return result;
}

// TypeError "Argument '%s' has incorrect type (expected %s, got %s)".
void arg_type_error(const char* argname, PyTypeObject* expected, PyObject* got);
// Checks that obj is an instance of type (subclasses count; None too if allow_none).
bool check_arg_type(PyObject* obj, PyTypeObject* type, const char* argname, bool allow_none);
// TypeError "Cannot convert %s to %s" (obj's class, the expected class).
void cast_error(PyObject* obj, PyTypeObject* type);

// Module namespace lookups, made when used so that a script may rebind names.
PyObject* module_dict();                    // borrowed; null before import finished
PyObject* module_global(const char* name);  // new reference, or NameError
bool set_module_global(const char* name, PyObject* value);
// Reads an int-valued module global (for the flags); -1 with an exception on failure.
int module_global_int(const char* name, long* out);

// Python-level print of one item: str(item) and a newline to sys.stdout as found now.
bool py_print(PyObject* item);
bool py_print_text(const char* text);

// Plug-in text: bytes up to the first zero within cap, decoded as UTF-8 with
// invalid bytes replaced.
PyObject* text_from_buffer(const char* buf, std::size_t cap);

// Python's int conversion of an argument taken as an object, to a 32-bit int
// (floats truncate). With parse_texts false a str or bytes is refused rather
// than parsed. Out of range raises OverflowError.
bool object_to_int(PyObject* obj, int* out, bool parse_texts);
// Python's float conversion, narrowed to 32 bits.
bool object_to_float(PyObject* obj, float* out);

// File paths as str, bytes or os.PathLike; on success out holds a bytes object.
bool path_to_bytes(PyObject* obj, Ref& out);

// numpy access through the module's `numpy` global; what is found on it is
// kept until the global is rebound.
PyTypeObject* ndarray_type();             // borrowed; null with an exception
PyObject* new_float_array(Py_ssize_t n);  // numpy.zeros((n,), dtype='f')
PyObject* empty_float_array();
// numpy.empty((n,), numpy.dtype('f')), for a caller that writes every value.
PyObject* new_unfilled_float_array(Py_ssize_t n);
PyObject* concatenate_arrays(PyObject* arrays);  // numpy.concatenate(arrays)
// True for an array of exactly numpy.ndarray that is one-dimensional, C-contiguous,
// writable native float32: numpy.concatenate would only copy it.
bool is_plain_float_array(PyObject* obj);
PyObject* new_float_frames(Py_ssize_t channels, Py_ssize_t frames);  // numpy.zeros((channels, frames), dtype='f')

// A one-dimensional, C-contiguous float32 view of a numpy array, by the buffer protocol.
class FloatBuffer : NotCopyable {
public:
    FloatBuffer() = default;
    ~FloatBuffer() { release(); }
    // Refuses a non-ndarray (argument-type TypeError naming argname) and arrays
    // that are not one-dimensional contiguous float32 ("Float array required");
    // with frames true, two-dimensional (channels, frames) arrays are taken too.
    bool acquire(PyObject* obj, const char* argname, bool writable, bool frames = false);
    void release();
    float* data() const { return static_cast<float*>(view_.buf); }
    Py_ssize_t size() const { return size_; }
    // A one-dimensional array is one channel.
    Py_ssize_t channels() const { return view_.ndim == 2 ? view_.shape[0] : 1; }
    Py_ssize_t frames() const { return view_.ndim == 2 ? view_.shape[1] : size_; }

private:
    Py_buffer view_{};
    Py_ssize_t size_ = 0;
    bool held_ = false;
};

// Locks m, waiting for it with the interpreter lock released. m is never held
// while waiting for the interpreter lock: the wait is for m to come free, then
// m is tried again with the interpreter lock held. So a thread holding the
// interpreter lock may block on m (closing a plug-in at exit does) and no order
// of calls deadlocks.
inline void lock_releasing_gil(std::mutex& m) {
    while (!m.try_lock())
        without_interpreter_lock([&m] {
            m.lock();
            m.unlock();
        });
}

// The slots that tell the module's classes apart; everything else is shared:
// every class is a static type, subclassable from Python, in cyclic GC.
struct ClassSlots {
    newfunc tp_new;
    initproc tp_init;
    traverseproc tp_traverse;
    PyMethodDef* tp_methods;
};
PyTypeObject make_class_with(const char* name, Py_ssize_t basicsize, const char* doc, PyTypeObject* base,
                             const ClassSlots& slots, inquiry clear, destructor dealloc);

// Every class's dealloc: untracked, its native resources released (Release,
// when the class has any: streams, plug-in instances), its fields cleared,
// freed.
template <inquiry Clear, destructor Release = nullptr>
void dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    if constexpr (Release != nullptr) Release(o);
    Clear(o);
    Py_TYPE(o)->tp_free(o);
}

// tp_traverse and tp_clear of a class's object fields, by member pointer.
template <typename Object, PyObject* Object::*... Fields>
int traverse_fields(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<Object*>(o);
    for (PyObject* field : {self->*Fields...}) Py_VISIT(field);
    return 0;
}
template <typename Object, PyObject* Object::*... Fields>
int clear_fields(PyObject* o) {
    auto* self = reinterpret_cast<Object*>(o);
    (set_field(self->*Fields, none()), ...);
    return 0;
}

template <inquiry Clear, destructor Release = nullptr>
PyTypeObject make_class(const char* name, Py_ssize_t basicsize, const char* doc, PyTypeObject* base,
                        const ClassSlots& slots) {
    return make_class_with(name, basicsize, doc, base, slots, Clear, dealloc<Clear, Release>);
}

}  // namespace sondrel

// Every Python-visible function, method and constructor is declared once, in
// the declaration file beside its C++ (binding/audio/audiosnippet.pyi for
// audiosnippet.cpp, see cmake/declare.py), which gives the header
// "binding/audio/audiosnippet_decl.h" with one struct a declaration:
// decl::AudioSnippet::stretch, decl::AudioSnippet::init (the constructor; its doc
// is the class's), decl::millisleep (a module function). Each holds qualname
// ("sondrel.AudioSnippet.stretch"), doc (text signature and docstring), and the
// parse: format, kwlist and outputs.
namespace sondrel {

// Parses a declared call's arguments into out (the pointers the declaration's
// conversion codes take, in order: "O&" its converter and address); on failure
// sets Python's standard TypeError. parse<decl::Plugin::set_param>(args, kwds,
// ParamKey::convert, &key, &value, &strict).
template <typename Decl, typename... Out>
bool parse(PyObject* args, PyObject* kwds, Out... out) {
    static_assert(sizeof...(Out) == Decl::outputs, "one pointer for each of the declaration's conversions");
    if constexpr (Decl::outputs == 0)  // the usual call has nothing to refuse
        if (PyTuple_GET_SIZE(args) == 0 && (!kwds || PyDict_GET_SIZE(kwds) == 0)) return true;
    return PyArg_ParseTupleAndKeywords(args, kwds, Decl::format, const_cast<char**>(Decl::kwlist), out...) != 0;
}

// A declared method's call. fn takes (self) alone when the declaration has no
// arguments (they are refused here), else (self, args, kwds) and parses them
// itself; either with its name last, (self, Method) or (self, args, kwds,
// Method), when it names itself in its messages.
// method is the name the call goes by: its declaration's, or the one its
// object's class shows (a Plugin method of a VstPlugin: "VstPlugin.process").
template <typename Decl, typename Fn>
PyObject* call_declared(Fn fn, PyObject* self, PyObject* args, PyObject* kwds,
                        Method method = Method{Decl::qualname}) {
    if constexpr (std::is_invocable_v<Fn, PyObject*>)
        return parse<Decl>(args, kwds) ? fn(self) : nullptr;
    else if constexpr (std::is_invocable_v<Fn, PyObject*, Method>)
        return parse<Decl>(args, kwds) ? fn(self, method) : nullptr;
    else if constexpr (std::is_invocable_v<Fn, PyObject*, PyObject*, PyObject*, Method>)
        return fn(self, args, kwds, method);
    else
        return fn(self, args, kwds);
}

}  // namespace sondrel

// A method-table entry of a declared method or module function, listed by its
// declaration; its wrapper adds the traceback entry of the declaration's
// qualname, at this line, when the method fails:
//   SONDREL_DEF(decl::AudioSnippet::stretch, AudioSnippet_stretch),
// SONDREL_DEF_IN runs the whole call, traceback entry included, inside a class's
// guard: Guard::run(self, method, body) returns what it makes of body()'s result
// (Plugin's guard, binding/host/plugin_isolated.h, turns a failed host
// process into the method's exception). SONDREL_DEF_NAMED takes the method's
// name from name_of(self, qualname) at each call, for a method that classes
// below its own share under their names (binding/host/plugin_object.h).
namespace sondrel {
struct Unguarded {
    template <class Body>
    static PyObject* run(PyObject*, Method, Body&& body) {
        return body();
    }
};
constexpr Method declared_name(PyObject*, const char* qualname) { return Method{qualname}; }
}  // namespace sondrel
#define SONDREL_DEF(decl, fn) SONDREL_DEF_IN(::sondrel::Unguarded, decl, fn)
// A method table entry with more flags: METH_CLASS makes a classmethod (its self is the class).
constexpr PyMethodDef with_flags(PyMethodDef def, int flags) {
    def.ml_flags |= flags;
    return def;
}
#define SONDREL_DEF_IN(Guard, decl, fn) SONDREL_DEF_NAMED(Guard, decl, fn, ::sondrel::declared_name)
#define SONDREL_DEF_NAMED(Guard, decl, fn, name_of)                                                                \
    {                                                                                                              \
        ::sondrel::Method{decl::qualname}.bare(),                                                                  \
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(                                        \
                +[](PyObject* self_, PyObject* args_, PyObject* kwds_) -> PyObject* {                              \
                    const ::sondrel::Method method_ = name_of(self_, decl::qualname);                              \
                    return Guard::run(self_, method_, [&]() -> PyObject* {                                         \
                        return ::sondrel::traced(::sondrel::call_declared<decl>(fn, self_, args_, kwds_, method_), \
                                                 method_.traceback, __FILE__, __LINE__);                           \
                    });                                                                                            \
                })),                                                                                               \
            METH_VARARGS | METH_KEYWORDS, decl::doc                                                                \
    }
// A class's tp_init, by its declaration (decl::AudioSnippet::init); fn returns 0,
// or -1 with the exception set.
#define SONDREL_INIT(decl, fn)                                                                      \
    +[](PyObject* self_, PyObject* args_, PyObject* kwds_) -> int {                                 \
        return ::sondrel::traced_init(fn(self_, args_, kwds_), decl::qualname, __FILE__, __LINE__); \
    }
// A slot's method listed in the method table too, for its signature and doc:
// coexisting(PyMethodDef SONDREL_DEF(decl::Chain::len, Chain_len)).
namespace sondrel {
inline PyMethodDef coexisting(PyMethodDef method) {
    method.ml_flags |= METH_COEXIST;
    return method;
}
}  // namespace sondrel
#define SONDREL_METHODS_END \
    { nullptr, nullptr, 0, nullptr }
