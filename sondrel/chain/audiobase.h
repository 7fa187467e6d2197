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

// Prints ('UNEXPECTED sofar=', sofar, ' leng=', leng) as one item.
bool print_unexpected(Py_ssize_t sofar, Py_ssize_t leng);

// numpy.concatenate of the pieces, a new array; the pieces start with an empty float32 array.
PyObject* concatenate_pieces(PyObject* pieces_list);

}  // namespace sondrel
