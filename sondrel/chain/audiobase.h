// _audiobase: the base of sources with one input link, and the pull protocol's
// gathering step shared by its subclasses.
#pragma once

#include "module/binding.h"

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
    explicit BlockGatherer(Py_ssize_t leng);
    bool ready() const { return static_cast<bool>(pieces_); }  // false: an exception is set
    Py_ssize_t remaining() const { return leng_ - sofar_; }
    // Adds a block of n values; full becomes true once leng values are in.
    bool add(PyObject* block, Py_ssize_t n, bool& full);
    // numpy.concatenate of an empty float32 array and the blocks: a new array.
    PyObject* result() const;

private:
    Py_ssize_t leng_, sofar_ = 0;
    Ref pieces_;
};

}  // namespace sondrel
