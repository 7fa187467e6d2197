// PaAudioDevice: placeholder until its subsystem is built.
#include "module/binding.h"
#include "module/registry.h"

namespace sondrel {
namespace {

struct PaAudioDeviceObject {
    PyObject_HEAD
    PyObject* stop_requested;
    PyObject* monitor_lock;
    PyObject* attached;
};

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<PaAudioDeviceObject*>(type->tp_alloc(type, 0));
    if (self) {
        self->stop_requested = new_none();
        self->monitor_lock = new_none();
        self->attached = new_none();
        }
    return reinterpret_cast<PyObject*>(self);
}

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<PaAudioDeviceObject*>(o);
    (void)self; (void)visit; (void)arg;
    Py_VISIT(self->stop_requested);
    Py_VISIT(self->monitor_lock);
    Py_VISIT(self->attached);
    return 0;
}

int obj_clear(PyObject* o) {
    auto* self = reinterpret_cast<PaAudioDeviceObject*>(o);
    (void)self;
    set_field(self->stop_requested, new_none());
    set_field(self->monitor_lock, new_none());
    set_field(self->attached, new_none());
    return 0;
}

void obj_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    obj_clear(o);
    Py_TYPE(o)->tp_free(o);
}

SONDREL_NOT_IMPLEMENTED(PaAudioDevice_monitor_start, "sondrel.PaAudioDevice._monitor_start")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_monitor_stop, "sondrel.PaAudioDevice._monitor_stop")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_tick, "sondrel.PaAudioDevice._tick")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_monitor_start_real, "sondrel.PaAudioDevice._monitor_start_real")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_attach, "sondrel.PaAudioDevice.attach")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_open, "sondrel.PaAudioDevice.open")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_close, "sondrel.PaAudioDevice.close")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_start, "sondrel.PaAudioDevice.start")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_stop, "sondrel.PaAudioDevice.stop")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_abort, "sondrel.PaAudioDevice.abort")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_is_active, "sondrel.PaAudioDevice.is_active")
SONDREL_NOT_IMPLEMENTED(PaAudioDevice_reset_reduction, "sondrel.PaAudioDevice.reset_reduction")

PyMethodDef obj_methods[] = {
    SONDREL_KWMETHOD("_monitor_start", PaAudioDevice_monitor_start, nullptr),
    SONDREL_KWMETHOD("_monitor_stop", PaAudioDevice_monitor_stop, nullptr),
    SONDREL_KWMETHOD("_tick", PaAudioDevice_tick, nullptr),
    SONDREL_KWMETHOD("_monitor_start_real", PaAudioDevice_monitor_start_real, nullptr),
    SONDREL_KWMETHOD("attach", PaAudioDevice_attach, nullptr),
    SONDREL_KWMETHOD("open", PaAudioDevice_open, nullptr),
    SONDREL_KWMETHOD("close", PaAudioDevice_close, nullptr),
    SONDREL_KWMETHOD("start", PaAudioDevice_start, nullptr),
    SONDREL_KWMETHOD("stop", PaAudioDevice_stop, nullptr),
    SONDREL_KWMETHOD("abort", PaAudioDevice_abort, nullptr),
    SONDREL_KWMETHOD("is_active", PaAudioDevice_is_active, nullptr),
    SONDREL_KWMETHOD("reset_reduction", PaAudioDevice_reset_reduction, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject PaAudioDeviceType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "sondrel.PaAudioDevice";
    t.tp_basicsize = sizeof(PaAudioDeviceObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_new = obj_new;
    t.tp_dealloc = obj_dealloc;
    t.tp_traverse = obj_traverse;
    t.tp_clear = obj_clear;
    t.tp_methods = obj_methods;
    return t;
}();

}  // namespace sondrel
