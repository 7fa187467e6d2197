// _audiobase: the base of sources with one input link, the pull protocol's
// gathering step shared by its subclasses, and the protocol's native dispatch.
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

struct AudioBaseObject {
    PyObject_HEAD
    PyObject* link;  // the input source, None until setinput
};

// Slots that subclasses extend: they call these for the inherited field.
int audiobase_traverse(AudioBaseObject* self, visitproc visit, void* arg);
int audiobase_clear(AudioBaseObject* self);
void audiobase_init_fields(AudioBaseObject* self);  // link = None

// Collects the blocks of one request until leng values are in, as _collectdata
// and _audiolist._grabdata do; an overlong total is reported with the
// ('UNEXPECTED sofar=', sofar, ' leng=', leng) line and kept.
class BlockGatherer {
public:
    explicit BlockGatherer(Py_ssize_t leng) : leng_(leng) {}
    Py_ssize_t remaining() const { return leng_ - sofar_; }
    // Adds a block of n values; full becomes true once leng values are in.
    bool add(PyObject* block, Py_ssize_t n, bool& full);
    // numpy.concatenate of an empty float32 array and the blocks, a new array;
    // a single block that concatenation would only copy is given as it is.
    PyObject* result() const;

private:
    Py_ssize_t leng_, sofar_ = 0;
    Ref first_;   // the first block
    Ref others_;  // a list of the blocks after it, made for the second
};

// One request of the pull protocol, source._grabdata(leng). The module's own
// source types are asked natively (their methods cannot be replaced on them),
// any other object by the Python call, looked up by name on each request.
PyObject* pull_grabdata(PyObject* source, Py_ssize_t leng);

// _collectdata of self (an _audiobase or derived): leng values gathered from its
// link. Adds its traceback entry on failure.
PyObject* audiobase_collect(AudioBaseObject* self, Py_ssize_t leng);

// False, with Exception "<Class>._grabdata: leng must not be negative, not <leng>",
// for leng below 0; qualname is "sondrel.<Class>._grabdata". Adds no traceback entry.
bool leng_not_negative(Py_ssize_t leng, const char* qualname);

// The two ways a source of the module is asked for a block, both refusing a
// negative leng before Grab(self, leng) runs: method, the Python _grabdata
// declared as Decl (decl::AudioLoop::_grabdata) and listed in the method table
// (whose line adds the traceback entry), and native, for pull_grabdata, adding
// that entry itself.
template <PyObject* (*Grab)(PyObject*, Py_ssize_t), typename Decl>
struct SourceGrabdata {
    static PyObject* checked(PyObject* self, Py_ssize_t leng) {
        return leng_not_negative(leng, Decl::qualname) ? Grab(self, leng) : nullptr;
    }
    static PyObject* method(PyObject* self, PyObject* args, PyObject* kwds) {
        Py_ssize_t leng = 0;
        return parse<Decl>(args, kwds, &leng) ? checked(self, leng) : nullptr;
    }
    static PyObject* native(PyObject* self, Py_ssize_t leng) {
        PyObject* block = checked(self, leng);
        return block ? block : SONDREL_FAIL(Decl::qualname);
    }
};

// A source type asked natively by pull_grabdata: each of the module's own source
// types registers its type and its SourceGrabdata::native once, as its file is
// loaded (static initialisation, before any pull). Returns true, so a file can
// hold the result in a constant; false only past kMaxNativeSources.
using NativeGrabdata = PyObject* (*)(PyObject* self, Py_ssize_t leng);
bool register_native_source(PyTypeObject* type, NativeGrabdata grab);

}  // namespace sondrel
