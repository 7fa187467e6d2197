// AudioSnippet: placeholder until its subsystem is built.
#include "module/binding.h"
#include "module/registry.h"

namespace sondrel {
namespace {

// Has the collector's header support through its type flags; audio is the one reference it owns
// and the only one traversed.
struct AudioSnippetObject {
    PyObject_HEAD
    PyObject* audio;
};

// Constructor arguments are ignored here, and audio starts as None.
PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<AudioSnippetObject*>(type->tp_alloc(type, 0));
    if (self) {
        self->audio = new_none();
        }
    return reinterpret_cast<PyObject*>(self);
}

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<AudioSnippetObject*>(o);
    (void)self; (void)visit; (void)arg;
    // Each owned reference added to the struct needs its own visit here, or cycles through it are
    // never collected.
    Py_VISIT(self->audio);
    return 0;
}

int obj_clear(PyObject* o) {
    auto* self = reinterpret_cast<AudioSnippetObject*>(o);
    (void)self;
    // Also reached from obj_dealloc, so it must work both on a live object and on one being
    // destroyed.
    set_field(self->audio, new_none());
    return 0;
}

void obj_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    obj_clear(o);
    // Freed through the object's actual type, which may be a subclass.
    Py_TYPE(o)->tp_free(o);
}

SONDREL_NOT_IMPLEMENTED(AudioSnippet_audiodata, "sondrel.AudioSnippet._audiodata")
SONDREL_NOT_IMPLEMENTED(AudioSnippet_duration, "sondrel.AudioSnippet.duration")
SONDREL_NOT_IMPLEMENTED(AudioSnippet_printme, "sondrel.AudioSnippet._printme")
SONDREL_NOT_IMPLEMENTED(AudioSnippet_stretch, "sondrel.AudioSnippet.stretch")

PyMethodDef obj_methods[] = {
    SONDREL_KWMETHOD("_audiodata", AudioSnippet_audiodata, nullptr),
    SONDREL_KWMETHOD("duration", AudioSnippet_duration, nullptr),
    SONDREL_KWMETHOD("_printme", AudioSnippet_printme, nullptr),
    SONDREL_KWMETHOD("stretch", AudioSnippet_stretch, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The lambda runs once to set slots by name, so their order in PyTypeObject does not matter; slots
// not named stay zero for PyType_Ready to fill or inherit.
PyTypeObject AudioSnippetType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "sondrel.AudioSnippet";
    t.tp_basicsize = sizeof(AudioSnippetObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    // Set explicitly because a static type based directly on object does not inherit tp_new.
    t.tp_new = obj_new;
    t.tp_dealloc = obj_dealloc;
    t.tp_traverse = obj_traverse;
    t.tp_clear = obj_clear;
    t.tp_methods = obj_methods;
    return t;
}();

}  // namespace sondrel
