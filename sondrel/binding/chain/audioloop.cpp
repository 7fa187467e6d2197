// AudioLoop: plays a region of a snippet's values, a number of extra times or
// forever, as blocks of the pull protocol.
#include "binding/chain/audiobase.h"
#include "binding/chain/audioloop_decl.h"
#include "binding/core/registry.h"

namespace sondrel {
namespace {

struct AudioLoopObject {
    AudioBaseObject base;
    PyObject* snippet;     // anything with _audiodata().getarray()
    PyObject* offset;      // index of the region's first value; stored as given
    PyObject* length;      // values in the region, 0 or less: to the end of the array
    PyObject* loops;       // passes after the first one, -1: forever
    Py_ssize_t position;   // index within the region of the next value
    Py_ssize_t loopcount;  // passes completed
    int finished;          // 1 between calls only when no pass is left
};

AudioLoopObject* as_loop(PyObject* o) { return reinterpret_cast<AudioLoopObject*>(o); }

void reset(AudioLoopObject* self) {
    self->finished = 0;
    self->position = 0;
    self->loopcount = 0;
}

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_loop(type->tp_alloc(type, 0));
    if (self) {
        audiobase_init_fields(&self->base);
        self->snippet = new_none();
        self->offset = new_none();
        self->length = new_none();
        self->loops = new_none();
    }
    return reinterpret_cast<PyObject*>(self);
}

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static PyObject* const zero = PyLong_FromLong(0);  // shared defaults
    static PyObject* const minus_one = PyLong_FromLong(-1);
    PyObject *snippet = Py_None, *offset = zero, *length = minus_one, *loops = zero;
    if (!parse<decl::AudioLoop::init>(args, kwds, &snippet, &offset, &length, &loops)) return -1;
    AudioLoopObject* self = as_loop(o);
    set_field(self->snippet, Ref::borrow(snippet));
    set_field(self->offset, Ref::borrow(offset));
    set_field(self->loops, Ref::borrow(loops));
    set_field(self->length, Ref::borrow(length));
    reset(self);
    return 0;
}

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    AudioLoopObject* self = as_loop(o);
    if (int r = audiobase_traverse(&self->base, visit, arg)) return r;
    return traverse_fields<AudioLoopObject, &AudioLoopObject::snippet, &AudioLoopObject::offset,
                           &AudioLoopObject::length, &AudioLoopObject::loops>(o, visit, arg);
}

int obj_clear(PyObject* o) {
    AudioLoopObject* self = as_loop(o);
    audiobase_clear(&self->base);
    clear_fields<AudioLoopObject, &AudioLoopObject::snippet, &AudioLoopObject::offset, &AudioLoopObject::length,
                 &AudioLoopObject::loops>(o);
    return 0;
}

PyObject* AudioLoop_restart(PyObject* o) {
    reset(as_loop(o));
    return new_none();
}

// setlength and setoffset: replace one field; the position in the pass stays.
template <typename Decl>
PyObject* replace_field(PyObject* o, PyObject* args, PyObject* kwds, PyObject* AudioLoopObject::*field) {
    PyObject* value = nullptr;
    if (!parse<Decl>(args, kwds, &value)) return nullptr;
    set_field(as_loop(o)->*field, Ref::borrow(value));
    return new_none();
}

PyObject* AudioLoop_setlength(PyObject* o, PyObject* args, PyObject* kwds) {
    return replace_field<decl::AudioLoop::setlength>(o, args, kwds, &AudioLoopObject::length);
}

PyObject* AudioLoop_setoffset(PyObject* o, PyObject* args, PyObject* kwds) {
    return replace_field<decl::AudioLoop::setoffset>(o, args, kwds, &AudioLoopObject::offset);
}

bool as_index(PyObject* obj, Py_ssize_t* out) {
    Ref number = Ref::steal(PyNumber_Index(obj));
    if (!number) return false;
    *out = PyLong_AsSsize_t(number.get());
    return !(*out == -1 && PyErr_Occurred());
}

// One block of the current pass. A pass ends in the request that reaches the end
// of its region or of the array, so the block holding its last value is never
// followed by an empty one while passes remain; a block never spans two passes.
PyObject* grab(PyObject* o, Py_ssize_t leng) {
    AudioLoopObject* self = as_loop(o);
    if (self->finished) return empty_float_array();
    Ref snippet = Ref::borrow(self->snippet);
    Ref data = Ref::steal(PyObject_CallMethod(snippet.get(), "_audiodata", nullptr));
    Ref arr = Ref::steal(data ? PyObject_CallMethod(data.get(), "getarray", nullptr) : nullptr);
    if (!arr) return nullptr;
    const Py_ssize_t n = PyObject_Length(arr.get());
    Py_ssize_t offset = 0, length = 0, loops = 0;
    if (n < 0 || !as_index(self->offset, &offset) || !as_index(self->length, &length) ||
        !as_index(self->loops, &loops))
        return nullptr;
    if (offset < 0) offset = 0;  // never counted from the end of the array
    // Guards against overflow below: no region reaches past an array's size.
    if (offset > PY_SSIZE_T_MAX / 4) offset = PY_SSIZE_T_MAX / 4;
    if (length > PY_SSIZE_T_MAX / 4) length = PY_SSIZE_T_MAX / 4;
    if (leng > PY_SSIZE_T_MAX / 4) leng = PY_SSIZE_T_MAX / 4;

    Py_ssize_t position = self->position, loopcount = self->loopcount;
    Ref block;
    bool ended = false;
    // The second round only runs when a region shortened meanwhile left nothing
    // of the current pass: the pass ends and the next one gives the block.
    for (int round = 0; round < 2; ++round) {
        const Py_ssize_t start = offset + position;
        Py_ssize_t end = start + leng;
        ended = false;
        if (length > 0 && offset + length <= end) {
            end = offset + length;
            ended = true;
        }
        if (start >= n) {
            ended = true;
            block = Ref::steal(new_float_array(leng));  // silence for the whole request
        } else {
            if (end >= n) {
                ended = true;
                end = n;
            }
            block = Ref::steal(PySequence_GetSlice(arr.get(), start, end));  // a view of the snippet
        }
        if (!block) return nullptr;
        const Py_ssize_t got = PyObject_Length(block.get());
        if (got < 0) return nullptr;
        if (!ended) {
            position += got;
            break;
        }
        position = 0;
        bool passes_left = true;
        if (loops != -1) passes_left = ++loopcount <= loops;
        ended = !passes_left;
        if (got > 0 || leng == 0 || !passes_left) break;
    }
    self->position = position;
    self->loopcount = loopcount;
    self->finished = ended;
    return block.release();
}

using Grabdata = SourceGrabdata<grab, decl::AudioLoop::_grabdata>;

PyMethodDef obj_methods[] = {
    SONDREL_DEF(decl::AudioLoop::restart, AudioLoop_restart),
    SONDREL_DEF(decl::AudioLoop::setlength, AudioLoop_setlength),
    SONDREL_DEF(decl::AudioLoop::setoffset, AudioLoop_setoffset),
    SONDREL_DEF(decl::AudioLoop::_grabdata, Grabdata::method),
    SONDREL_METHODS_END,
};

}  // namespace

PyTypeObject AudioLoopType =
    make_class<obj_clear>("sondrel.AudioLoop", sizeof(AudioLoopObject), decl::AudioLoop::init::doc, &AudioBaseType,
                          {obj_new, SONDREL_INIT(decl::AudioLoop::init, obj_init), obj_traverse, obj_methods});

// Asked natively in a pull.
const bool kNativeSource = register_native_source(&AudioLoopType, Grabdata::native);

}  // namespace sondrel
