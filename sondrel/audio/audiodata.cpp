// _audiodata: placeholder until its subsystem is built.
#include "module/binding.h"
#include "module/registry.h"

namespace sondrel {
namespace {

// The array field holds an owned reference: None from obj_new on, and None again after obj_clear.
struct AudioDataObject {
    PyObject_HEAD
    PyObject* array;
};

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc zero-fills the object, so array is null until the assignment below.
    auto* self = reinterpret_cast<AudioDataObject*>(type->tp_alloc(type, 0));
    // When allocation fails, the null falls through to the return with Python's exception already
    // set.
    if (self) {
        self->array = new_none();
        }
    return reinterpret_cast<PyObject*>(self);
}

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<AudioDataObject*>(o);
    (void)self; (void)visit; (void)arg;
    // Lets the collector find cycles that run through array. Py_VISIT skips null and returns early
    // when visit answers nonzero.
    Py_VISIT(self->array);
    return 0;
}

int obj_clear(PyObject* o) {
    auto* self = reinterpret_cast<AudioDataObject*>(o);
    (void)self;
    // Breaks a cycle by swapping in None rather than null, so the field still refers to an object
    // after the collector has cleared it.
    set_field(self->array, new_none());
    return 0;
}

void obj_dealloc(PyObject* o) {
    // Untracked first, so a collection set off while array is being dropped cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(o);
    obj_clear(o);
    Py_TYPE(o)->tp_free(o);
}

// The first argument is the function name obj_methods uses, so rename both together.
SONDREL_NOT_IMPLEMENTED(audiodata_printme, "sondrel._audiodata._printme")
SONDREL_NOT_IMPLEMENTED(audiodata_realprint, "sondrel._audiodata.realprint")
SONDREL_NOT_IMPLEMENTED(audiodata_stretch, "sondrel._audiodata.stretch")
SONDREL_NOT_IMPLEMENTED(audiodata_samples, "sondrel._audiodata.samples")
SONDREL_NOT_IMPLEMENTED(audiodata_getarray, "sondrel._audiodata.getarray")
SONDREL_NOT_IMPLEMENTED(audiodata_duration, "sondrel._audiodata.duration")
SONDREL_NOT_IMPLEMENTED(audiodata_readwav, "sondrel._audiodata.readwav")
SONDREL_NOT_IMPLEMENTED(audiodata_resample, "sondrel._audiodata.resample")
SONDREL_NOT_IMPLEMENTED(audiodata_realresample, "sondrel._audiodata.realresample")

PyMethodDef obj_methods[] = {
    SONDREL_KWMETHOD("_printme", audiodata_printme, nullptr),
    SONDREL_KWMETHOD("realprint", audiodata_realprint, nullptr),
    SONDREL_KWMETHOD("stretch", audiodata_stretch, nullptr),
    SONDREL_KWMETHOD("samples", audiodata_samples, nullptr),
    SONDREL_KWMETHOD("getarray", audiodata_getarray, nullptr),
    SONDREL_KWMETHOD("duration", audiodata_duration, nullptr),
    SONDREL_KWMETHOD("readwav", audiodata_readwav, nullptr),
    SONDREL_KWMETHOD("resample", audiodata_resample, nullptr),
    SONDREL_KWMETHOD("realresample", audiodata_realresample, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject AudioDataType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "sondrel._audiodata";
    t.tp_basicsize = sizeof(AudioDataObject);
    // HAVE_GC goes with the traverse and clear slots and with the untracking in obj_dealloc;
    // BASETYPE lets Python code subclass the type.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_new = obj_new;
    t.tp_dealloc = obj_dealloc;
    t.tp_traverse = obj_traverse;
    t.tp_clear = obj_clear;
    t.tp_methods = obj_methods;
    return t;
}();

}  // namespace sondrel
