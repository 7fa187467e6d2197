// _audiobase: keeps a source's input link and gathers values from it; the
// native dispatch of the pull protocol.
#include "binding/chain/audiobase.h"
#include "binding/chain/audiobase_decl.h"

#include "native/base/pull_position.h"
#include "binding/core/registry.h"

namespace sondrel {

void audiobase_init_fields(AudioBaseObject* self) { self->link = new_none(); }

int audiobase_traverse(AudioBaseObject* self, visitproc visit, void* arg) {
    Py_VISIT(self->link);
    return 0;
}

int audiobase_clear(AudioBaseObject* self) {
    set_field(self->link, none());
    return 0;
}

bool BlockGatherer::add(PyObject* block, Py_ssize_t n, bool& full) {
    if (!first_) {
        first_ = Ref::borrow(block);
    } else {
        if (!others_) others_ = Ref::steal(PyList_New(0));
        if (!others_ || PyList_Append(others_.get(), block) < 0) return false;
    }
    sofar_ += n;
    full = sofar_ >= leng_;
    if (sofar_ > leng_) {
        // Part of the module's output, checked by the tests: not a debugging leftover.
        Ref item = Ref::steal(Py_BuildValue("(snsn)", "UNEXPECTED sofar=", sofar_, " leng=", leng_));
        if (!item || !py_print(item.get())) return false;
    }
    return true;
}

PyObject* BlockGatherer::result() const {
    if (first_ && !others_ && is_plain_float_array(first_.get())) return Ref::borrow(first_.get()).release();
    const Py_ssize_t count = others_ ? PyList_GET_SIZE(others_.get()) : 0;
    Ref pieces = Ref::steal(PyTuple_New(2 + count));
    Ref empty = Ref::steal(pieces ? empty_float_array() : nullptr);
    if (!empty) return nullptr;
    PyTuple_SET_ITEM(pieces.get(), 0, empty.release());
    PyTuple_SET_ITEM(pieces.get(), 1, Ref::borrow(first_.get()).release());
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(pieces.get(), 2 + i, Ref::borrow(PyList_GET_ITEM(others_.get(), i)).release());
    return concatenate_arrays(pieces.get());
}

namespace {

// The registered native sources: filled during static initialisation, read only
// afterwards. Plain constants, so the table is ready before any file's
// initialisation registers into it.
constexpr int kMaxNativeSources = 8;
struct NativeSource {
    const PyTypeObject* type;
    NativeGrabdata grab;
};
NativeSource g_native_sources[kMaxNativeSources];
int g_native_source_count = 0;

NativeGrabdata native_grabdata_of(const PyTypeObject* type) {
    for (int i = 0; i < g_native_source_count; ++i) {
        if (g_native_sources[i].type == type) return g_native_sources[i].grab;
    }
    return nullptr;
}

}  // namespace

bool register_native_source(PyTypeObject* type, NativeGrabdata grab) {
    if (g_native_source_count == kMaxNativeSources) return false;
    g_native_sources[g_native_source_count++] = {type, grab};
    return true;
}

PyObject* pull_grabdata(PyObject* source, Py_ssize_t leng) {
    const NativeGrabdata native = native_grabdata_of(Py_TYPE(source));
    if (native) {
        // As deep as the Python calls it stands for: a chain fed by itself ends in RecursionError.
        if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
        PyObject* block = native(source, leng);
        Py_LeaveRecursiveCall();
        return block;
    }
    static PyObject* const name = PyUnicode_InternFromString("_grabdata");
    Ref n = Ref::steal(name ? PyLong_FromSsize_t(leng) : nullptr);
    if (!n) return nullptr;
    PyObject* args[] = {source, n.get()};
    return PyObject_VectorcallMethod(name, args, 2, nullptr);
}

bool leng_not_negative(Py_ssize_t leng, const char* qualname) {
    if (leng >= 0) return true;
    PyErr_Format(PyExc_Exception, "%s: leng must not be negative, not %zd", Method{qualname}.shown(), leng);
    return false;
}

namespace {

// Gathers leng values from the link, however many requests that takes; an empty
// answer means the link has ended.
PyObject* collect(AudioBaseObject* self, Py_ssize_t leng) {
    if (self->link == Py_None) return new_float_array(leng);
    Ref link = Ref::borrow(self->link);  // setinput during a pull must not free it under us
    BlockGatherer gathered(leng);
    for (bool done = false; !done;) {
        // During a device's pull each request starts that much further on.
        const PullPosition at(PullPosition::after(leng - gathered.remaining()));
        Ref d = Ref::steal(pull_grabdata(link.get(), gathered.remaining()));
        if (!d) return nullptr;
        Py_ssize_t n = PyObject_Length(d.get());
        bool full = false;
        if (n < 0 || !gathered.add(d.get(), n, full)) return nullptr;
        done = n == 0 || full;
    }
    return gathered.result();
}

}  // namespace

PyObject* audiobase_collect(AudioBaseObject* self, Py_ssize_t leng) {
    PyObject* result = collect(self, leng);
    return result ? result : SONDREL_FAIL(decl::_audiobase::_collectdata::qualname);
}

namespace {

PyObject* ab_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<AudioBaseObject*>(type->tp_alloc(type, 0));
    if (self) audiobase_init_fields(self);
    return reinterpret_cast<PyObject*>(self);
}

// The keyword list is the union of the sources' own constructors' (AudioLoop's
// audiosnippet, offset, length and loops; VstPlugin's dll), so a script's
// source class on this base is built with the same calls as the module's
// sources, and its __init__ may hand them on here. The base keeps only the
// link, None from allocation until setinput: the values are checked against the
// keyword list and dropped.
int ab_init(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject *audiosnippet = nullptr, *offset = nullptr, *length = nullptr, *loops = nullptr, *dll = nullptr;
    return parse<decl::_audiobase::init>(args, kwds, &audiosnippet, &offset, &length, &loops, &dll) ? 0 : -1;
}

int ab_traverse(PyObject* self, visitproc visit, void* arg) {
    return audiobase_traverse(reinterpret_cast<AudioBaseObject*>(self), visit, arg);
}

int ab_clear(PyObject* self) { return audiobase_clear(reinterpret_cast<AudioBaseObject*>(self)); }

PyObject* ab_setinput(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* link = nullptr;
    if (!parse<decl::_audiobase::setinput>(args, kwds, &link)) return nullptr;
    set_field(reinterpret_cast<AudioBaseObject*>(self)->link, Ref::borrow(link));
    return new_none();
}

PyObject* ab_collectdata(PyObject* self, PyObject* args, PyObject* kwds) {
    Py_ssize_t leng = 0;
    if (!parse<decl::_audiobase::_collectdata>(args, kwds, &leng)) return nullptr;
    return collect(reinterpret_cast<AudioBaseObject*>(self), leng);
}

PyMethodDef ab_methods[] = {
    SONDREL_DEF(decl::_audiobase::setinput, ab_setinput),
    SONDREL_DEF(decl::_audiobase::_collectdata, ab_collectdata),
    SONDREL_METHODS_END,
};

}  // namespace

PyTypeObject AudioBaseType =
    make_class<ab_clear>("sondrel._audiobase", sizeof(AudioBaseObject), decl::_audiobase::init::doc, nullptr,
                         {ab_new, SONDREL_INIT(decl::_audiobase::init, ab_init), ab_traverse, ab_methods});

}  // namespace sondrel
