// _audiobase: keeps a source's input link and gathers values from it; the
// native dispatch of the pull protocol.
#include "chain/audiobase.h"

#include "module/registry.h"

namespace sondrel {

// Answers a request for a number of values by pulling blocks from one linked source until enough
// have arrived. audiobase_collect asks the link through pull_grabdata, which goes straight to a
// native function for three exact types and otherwise calls the Python method. Each block goes to
// a BlockGatherer, which counts the values and joins the blocks at the end. The link is None from
// construction until setinput replaces it.
void audiobase_init_fields(AudioBaseObject* self) { self->link = new_none(); }

int audiobase_traverse(AudioBaseObject* self, visitproc visit, void* arg) {
    Py_VISIT(self->link);
    return 0;
}

int audiobase_clear(AudioBaseObject* self) {
    // None goes in, not null: audiobase_collect compares the link with Py_None alone and would
    // pull from a null pointer.
    set_field(self->link, new_none());
    return 0;
}

// The first block is kept by itself and the list is made only for a second, so a request met by
// one block builds no list. With leng 512, blocks of 300 and 212 bring sofar_ to 300, then to 512
// and full; a second block of 256 would bring it to 556, which is also full, is printed and keeps
// its 44 extra values.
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
        Ref item = Ref::steal(Py_BuildValue("(snsn)", "UNEXPECTED sofar=", sofar_, " leng=", leng_));
        if (!item || !py_print(item.get())) return false;
    }
    return true;
}

// Needs at least one successful add, since first_ goes into the tuple unchecked. A lone plain
// float array is returned as the very object the source gave, not as a copy.
PyObject* BlockGatherer::result() const {
    if (first_ && !others_ && is_plain_float_array(first_.get())) return Ref::borrow(first_.get()).release();
    const Py_ssize_t count = others_ ? PyList_GET_SIZE(others_.get()) : 0;
    Ref pieces = Ref::steal(PyTuple_New(2 + count));
    // A failed tuple leaves empty null as well, so the one test below covers both allocations.
    Ref empty = Ref::steal(pieces ? empty_float_array() : nullptr);
    if (!empty) return nullptr;
    // PyTuple_SET_ITEM takes over a reference: the empty array gives up its own, while the blocks
    // get a new one because the gatherer still holds them.
    PyTuple_SET_ITEM(pieces.get(), 0, empty.release());
    PyTuple_SET_ITEM(pieces.get(), 1, Ref::borrow(first_.get()).release());
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(pieces.get(), 2 + i, Ref::borrow(PyList_GET_ITEM(others_.get(), i)).release());
    return concatenate_arrays(pieces.get());
}

PyObject* pull_grabdata(PyObject* source, Py_ssize_t leng) {
    // Only exact types match: a subclass may override _grabdata, so it takes the method call
    // below.
    PyTypeObject* type = Py_TYPE(source);
    PyObject* (*native)(PyObject*, Py_ssize_t) = type == &VstPluginType  ? vstplugin_grabdata
                                                 : type == &AudioLoopType ? audioloop_grabdata
                                                 : type == &AudioListType ? audiolist_grabdata
                                                                          : nullptr;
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
    // The receiver is args[0] and counts in the 2 passed below.
    PyObject* args[] = {source, n.get()};
    return PyObject_VectorcallMethod(name, args, 2, nullptr);
}

// sizeof counts the terminating null, so the offset is 8 and sondrel.AudioLoop._grabdata is shown
// as AudioLoop._grabdata. fullname must therefore begin with that prefix.
bool leng_not_negative(Py_ssize_t leng, const char* fullname) {
    if (leng >= 0) return true;
    PyErr_Format(PyExc_Exception, "%s: leng must not be negative, not %zd", fullname + sizeof "sondrel." - 1, leng);
    SONDREL_TRACEBACK(fullname);
    return false;
}

// Gathers leng values from the link, however many requests that takes; an empty
// answer means the link has ended.
PyObject* audiobase_collect(AudioBaseObject* self, Py_ssize_t leng) {
    PyObject* result = nullptr;
    if (self->link == Py_None) {
        result = new_float_array(leng);
    } else {
        Ref link = Ref::borrow(self->link);  // setinput during a pull must not free it under us
        BlockGatherer gathered(leng);
        bool done = false;
        while (!done) {
            // With leng 1000 and blocks of 600, 300 and 0 values, the requests are for 1000, 400
            // and 100 and the result has 900: a link that ends early gives a short array, not an
            // error.
            Ref d = Ref::steal(pull_grabdata(link.get(), gathered.remaining()));
            if (!d) break;
            Py_ssize_t n = PyObject_Length(d.get());
            bool full = false;
            if (n < 0 || !gathered.add(d.get(), n, full)) break;
            done = n == 0 || full;
        }
        // Both breaks leave done false, so a failed pull returns no partial result.
        if (done) result = gathered.result();
    }
    return result ? result : SONDREL_FAIL("sondrel._audiobase._collectdata");
}

namespace {

PyObject* ab_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<AudioBaseObject*>(type->tp_alloc(type, 0));
    if (self) audiobase_init_fields(self);
    return reinterpret_cast<PyObject*>(self);
}

// Checks only the number and names of the arguments. The link is not touched, so calling __init__
// again keeps the input.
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
    // Untracked first, so that a collection set off by dropping the link cannot visit an object
    // half torn down.
    PyObject_GC_UnTrack(self);
    ab_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* ab_setinput(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"link", nullptr};
    PyObject* link = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:setinput", const_cast<char**>(kwlist), &link))
        return SONDREL_FAIL("sondrel._audiobase.setinput");
    // The parsed link is borrowed and set_field takes a reference over, so one is added first.
    // Passing None disconnects the input.
    Py_INCREF(link);
    set_field(reinterpret_cast<AudioBaseObject*>(self)->link, link);
    Py_RETURN_NONE;
}

PyObject* ab_collectdata(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"leng", nullptr};
    Py_ssize_t leng = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "n:_collectdata", const_cast<char**>(kwlist), &leng))
        return SONDREL_FAIL("sondrel._audiobase._collectdata");
    return audiobase_collect(reinterpret_cast<AudioBaseObject*>(self), leng);
}

PyMethodDef ab_methods[] = {
    SONDREL_KWMETHOD("setinput", ab_setinput, SONDREL_SIGNATURE("setinput($self, /, link)")),
    SONDREL_KWMETHOD("_collectdata", ab_collectdata, SONDREL_SIGNATURE("_collectdata($self, /, leng)")),
    {nullptr, nullptr, 0, nullptr},
};

const char class_doc[] =
    SONDREL_SIGNATURE("_audiobase(audiosnippet=None, offset=None, length=None, loops=None, dll=None)");

}  // namespace

PyTypeObject AudioBaseType = make_class("sondrel._audiobase", sizeof(AudioBaseObject), class_doc, nullptr,
    {ab_new, ab_init, ab_dealloc, ab_traverse, ab_clear, ab_methods});

}  // namespace sondrel
