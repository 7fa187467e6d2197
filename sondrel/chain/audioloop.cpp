// AudioLoop: placeholder until its subsystem is built.
#include "chain/audiobase.h"
#include "module/registry.h"

namespace sondrel {
namespace {

// Adds object references to the _audiobase layout and makes them visible to the garbage collector.
// Creation, traversal and clearing each handle the inherited link through the audiobase helpers
// and then the added fields, so a new field has to be entered in all three. Deallocation runs the
// same clearing step before it frees the memory.
struct AudioLoopObject {
    // Has to stay first: the inherited setinput and _collectdata cast the object to
    // AudioBaseObject, which works only while link sits at the same offset.
    AudioBaseObject base;
    PyObject* snippet;
    PyObject* offset;
    PyObject* length;
    PyObject* loops;
    PyObject* position;
    PyObject* loopcount;
    PyObject* finished;
};

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<AudioLoopObject*>(type->tp_alloc(type, 0));
    if (self) {
        // This tp_new replaces the inherited one and does not call it, so without this line link
        // would stay null.
        audiobase_init_fields(&self->base);
        self->snippet = new_none();
        self->offset = new_none();
        self->length = new_none();
        self->loops = new_none();
        self->position = new_none();
        self->loopcount = new_none();
        self->finished = new_none();
        }
    return reinterpret_cast<PyObject*>(self);
}

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<AudioLoopObject*>(o);
    (void)self; (void)visit; (void)arg;
    // A nonzero result from the visitor ends the walk and must be passed on, as Py_VISIT does for
    // the fields below.
    if (int r = audiobase_traverse(&self->base, visit, arg)) return r;
    Py_VISIT(self->snippet);
    Py_VISIT(self->offset);
    Py_VISIT(self->length);
    Py_VISIT(self->loops);
    Py_VISIT(self->position);
    Py_VISIT(self->loopcount);
    Py_VISIT(self->finished);
    return 0;
}

int obj_clear(PyObject* o) {
    auto* self = reinterpret_cast<AudioLoopObject*>(o);
    (void)self;
    audiobase_clear(&self->base);
    set_field(self->snippet, new_none());
    set_field(self->offset, new_none());
    set_field(self->length, new_none());
    set_field(self->loops, new_none());
    set_field(self->position, new_none());
    set_field(self->loopcount, new_none());
    set_field(self->finished, new_none());
    return 0;
}

void obj_dealloc(PyObject* o) {
    // Clearing can run Python code through the last release of a held object, so the collector
    // must have let go of this one before.
    PyObject_GC_UnTrack(o);
    obj_clear(o);
    Py_TYPE(o)->tp_free(o);
}

SONDREL_NOT_IMPLEMENTED(AudioLoop_restart, "sondrel.AudioLoop.restart")
SONDREL_NOT_IMPLEMENTED(AudioLoop_setlength, "sondrel.AudioLoop.setlength")
SONDREL_NOT_IMPLEMENTED(AudioLoop_setoffset, "sondrel.AudioLoop.setoffset")
SONDREL_NOT_IMPLEMENTED(AudioLoop_grabdata, "sondrel.AudioLoop._grabdata")

PyMethodDef obj_methods[] = {
    SONDREL_KWMETHOD("restart", AudioLoop_restart, nullptr),
    SONDREL_KWMETHOD("setlength", AudioLoop_setlength, nullptr),
    SONDREL_KWMETHOD("setoffset", AudioLoop_setoffset, nullptr),
    SONDREL_KWMETHOD("_grabdata", AudioLoop_grabdata, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject AudioLoopType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "sondrel.AudioLoop";
    t.tp_basicsize = sizeof(AudioLoopObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    // Brings in setinput and _collectdata and, as no tp_init is set here, the argument check of
    // _audiobase.__init__.
    t.tp_base = &AudioBaseType;
    t.tp_new = obj_new;
    t.tp_dealloc = obj_dealloc;
    t.tp_traverse = obj_traverse;
    t.tp_clear = obj_clear;
    t.tp_methods = obj_methods;
    return t;
}();

}  // namespace sondrel
