// _audiobase: keeps a source's input link and gathers values from it.
#include "chain/audiobase.h"

#include <utility>

#include "module/registry.h"

namespace sondrel {

void audiobase_init_fields(AudioBaseObject* self) { self->link = new_none(); }

int audiobase_traverse(AudioBaseObject* self, visitproc visit, void* arg) {
    Py_VISIT(self->link);
    return 0;
}

int audiobase_clear(AudioBaseObject* self) {
    set_field(self->link, new_none());
    return 0;
}

BlockGatherer::BlockGatherer(Py_ssize_t leng) : leng_(leng) {
    Ref pieces = Ref::steal(PyList_New(0));
    Ref first = Ref::steal(empty_float_array());
    if (pieces && first && PyList_Append(pieces.get(), first.get()) == 0) pieces_ = std::move(pieces);
}

bool BlockGatherer::add(PyObject* block, Py_ssize_t n, bool& full) {
    if (PyList_Append(pieces_.get(), block) < 0) return false;
    sofar_ += n;
    full = sofar_ >= leng_;
    if (sofar_ > leng_) {
        Ref item = Ref::steal(Py_BuildValue("(snsn)", "UNEXPECTED sofar=", sofar_, " leng=", leng_));
        if (!item || !py_print(item.get())) return false;
    }
    return true;
}

PyObject* BlockGatherer::result() const {
    Ref numpy = Ref::steal(module_global("numpy"));
    if (!numpy) return nullptr;
    Ref pieces = Ref::steal(PyList_AsTuple(pieces_.get()));
    if (!pieces) return nullptr;
    return PyObject_CallMethod(numpy.get(), "concatenate", "(O)", pieces.get());
}

namespace {

PyObject* ab_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<AudioBaseObject*>(type->tp_alloc(type, 0));
    if (self) audiobase_init_fields(self);
    return reinterpret_cast<PyObject*>(self);
}

int ab_init(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"audiosnippet", "offset", "length", "loops", "dll", nullptr};
    PyObject *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr, *e = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOOO:_audiobase", const_cast<char**>(kwlist), &a, &b, &c,
                                     &d, &e)) {
        SONDREL_TRACEBACK("sondrel._audiobase.__init__");
        return -1;
    }
    return 0;
}

int ab_traverse(PyObject* self, visitproc visit, void* arg) {
    return audiobase_traverse(reinterpret_cast<AudioBaseObject*>(self), visit, arg);
}

int ab_clear(PyObject* self) { return audiobase_clear(reinterpret_cast<AudioBaseObject*>(self)); }

void ab_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    ab_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* ab_setinput(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"link", nullptr};
    PyObject* link = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:setinput", const_cast<char**>(kwlist), &link))
        return SONDREL_FAIL("sondrel._audiobase.setinput");
    Py_INCREF(link);
    set_field(reinterpret_cast<AudioBaseObject*>(self)->link, link);
    Py_RETURN_NONE;
}

// Gathers leng values from the link, however many requests that takes; an empty
// answer means the link has ended.
PyObject* collectdata(AudioBaseObject* self, Py_ssize_t leng) {
    if (self->link == Py_None) return new_float_array(leng);
    Ref link = Ref::borrow(self->link);  // setinput during a pull must not free it under us
    BlockGatherer gathered(leng);
    if (!gathered.ready()) return nullptr;
    for (bool done = false; !done;) {
        Ref d = Ref::steal(PyObject_CallMethod(link.get(), "_grabdata", "n", gathered.remaining()));
        if (!d) return nullptr;
        Py_ssize_t n = PyObject_Length(d.get());
        if (n < 0) return nullptr;
        bool full = false;
        if (!gathered.add(d.get(), n, full)) return nullptr;
        done = n == 0 || full;
    }
    return gathered.result();
}

PyObject* ab_collectdata(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"leng", nullptr};
    Py_ssize_t leng = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "n:_collectdata", const_cast<char**>(kwlist), &leng))
        return SONDREL_FAIL("sondrel._audiobase._collectdata");
    PyObject* result = collectdata(reinterpret_cast<AudioBaseObject*>(self), leng);
    return result ? result : SONDREL_FAIL("sondrel._audiobase._collectdata");
}

PyMethodDef ab_methods[] = {
    SONDREL_KWMETHOD("setinput", ab_setinput, nullptr),
    SONDREL_KWMETHOD("_collectdata", ab_collectdata, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject AudioBaseType = make_class("sondrel._audiobase", sizeof(AudioBaseObject), nullptr, nullptr,
    {ab_new, ab_init, ab_dealloc, ab_traverse, ab_clear, ab_methods});

}  // namespace sondrel
