// _audiolist: placeholder until its subsystem is built.
#include "module/binding.h"
#include "module/registry.h"

namespace sondrel {
namespace {

// Gives _audiolist objects their lifetime: both references start as None, are shown to the garbage
// collector, and are put back to None by the clearing step that deallocation also runs.
struct AudioListObject {
    PyObject_HEAD
    PyObject* links;
    PyObject* currlink;
};

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<AudioListObject*>(type->tp_alloc(type, 0));
    if (self) {
        // tp_alloc returns zeroed memory, so until these lines run the fields are null, which
        // Py_VISIT skips.
        self->links = new_none();
        self->currlink = new_none();
        }
    return reinterpret_cast<PyObject*>(self);
}

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<AudioListObject*>(o);
    (void)self; (void)visit; (void)arg;
    Py_VISIT(self->links);
    Py_VISIT(self->currlink);
    return 0;
}

// Breaks cycles in which a held object refers back to this one.
int obj_clear(PyObject* o) {
    auto* self = reinterpret_cast<AudioListObject*>(o);
    (void)self;
    set_field(self->links, new_none());
    set_field(self->currlink, new_none());
    return 0;
}

void obj_dealloc(PyObject* o) {
    // Has to precede the clearing: dropping a reference can run Python code and start a
    // collection, which must not visit this object.
    PyObject_GC_UnTrack(o);
    obj_clear(o);
    Py_TYPE(o)->tp_free(o);
}

SONDREL_NOT_IMPLEMENTED(audiolist_restart, "sondrel._audiolist.restart")
SONDREL_NOT_IMPLEMENTED(audiolist_grabdata, "sondrel._audiolist._grabdata")
SONDREL_NOT_IMPLEMENTED(audiolist_getlinks, "sondrel._audiolist._getlinks")
SONDREL_NOT_IMPLEMENTED(audiolist_append, "sondrel._audiolist.append")

PyMethodDef obj_methods[] = {
    SONDREL_KWMETHOD("restart", audiolist_restart, nullptr),
    SONDREL_KWMETHOD("_grabdata", audiolist_grabdata, nullptr),
    SONDREL_KWMETHOD("_getlinks", audiolist_getlinks, nullptr),
    SONDREL_KWMETHOD("append", audiolist_append, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject AudioListType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "sondrel._audiolist";
    t.tp_basicsize = sizeof(AudioListObject);
    // HAVE_GC calls for the traverse slot and for the untracking in obj_dealloc. BASETYPE allows
    // subclasses, which is why memory is freed through the object's own type.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_new = obj_new;
    t.tp_dealloc = obj_dealloc;
    t.tp_traverse = obj_traverse;
    t.tp_clear = obj_clear;
    t.tp_methods = obj_methods;
    return t;
}();

}  // namespace sondrel
