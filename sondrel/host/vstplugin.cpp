// VstPlugin: placeholder until its subsystem is built.
#include "chain/audiobase.h"
#include "module/registry.h"

namespace sondrel {
namespace {

struct VstPluginObject {
    AudioBaseObject base;
};

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<VstPluginObject*>(type->tp_alloc(type, 0));
    if (self) {
        audiobase_init_fields(&self->base);
        }
    return reinterpret_cast<PyObject*>(self);
}

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<VstPluginObject*>(o);
    (void)self; (void)visit; (void)arg;
    if (int r = audiobase_traverse(&self->base, visit, arg)) return r;
    return 0;
}

int obj_clear(PyObject* o) {
    auto* self = reinterpret_cast<VstPluginObject*>(o);
    (void)self;
    audiobase_clear(&self->base);
    return 0;
}

void obj_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    obj_clear(o);
    Py_TYPE(o)->tp_free(o);
}

SONDREL_NOT_IMPLEMENTED(VstPlugin_name, "sondrel.VstPlugin.name")
SONDREL_NOT_IMPLEMENTED(VstPlugin_is_vst2, "sondrel.VstPlugin.is_vst2")
SONDREL_NOT_IMPLEMENTED(VstPlugin_is_synth, "sondrel.VstPlugin.is_synth")
SONDREL_NOT_IMPLEMENTED(VstPlugin_can_receive_midi, "sondrel.VstPlugin.can_receive_midi")
SONDREL_NOT_IMPLEMENTED(VstPlugin_can_send_midi, "sondrel.VstPlugin.can_send_midi")
SONDREL_NOT_IMPLEMENTED(VstPlugin_num_categories, "sondrel.VstPlugin.num_categories")
SONDREL_NOT_IMPLEMENTED(VstPlugin_can_midi_program_names, "sondrel.VstPlugin.can_midi_program_names")
SONDREL_NOT_IMPLEMENTED(VstPlugin_send_midi, "sondrel.VstPlugin.send_midi")
SONDREL_NOT_IMPLEMENTED(VstPlugin_set_program, "sondrel.VstPlugin.set_program")
SONDREL_NOT_IMPLEMENTED(VstPlugin_set_enable, "sondrel.VstPlugin.set_enable")
SONDREL_NOT_IMPLEMENTED(VstPlugin_get_enable, "sondrel.VstPlugin.get_enable")
SONDREL_NOT_IMPLEMENTED(VstPlugin_set_param, "sondrel.VstPlugin.set_param")
SONDREL_NOT_IMPLEMENTED(VstPlugin_get_param, "sondrel.VstPlugin.get_param")
SONDREL_NOT_IMPLEMENTED(VstPlugin_program_name, "sondrel.VstPlugin.program_name")
SONDREL_NOT_IMPLEMENTED(VstPlugin_param_name, "sondrel.VstPlugin.param_name")
SONDREL_NOT_IMPLEMENTED(VstPlugin_param_properties_isswitch, "sondrel.VstPlugin.param_properties_isswitch")
SONDREL_NOT_IMPLEMENTED(VstPlugin_param_label, "sondrel.VstPlugin.param_label")
SONDREL_NOT_IMPLEMENTED(VstPlugin_param_display, "sondrel.VstPlugin.param_display")
SONDREL_NOT_IMPLEMENTED(VstPlugin_product_string, "sondrel.VstPlugin.product_string")
SONDREL_NOT_IMPLEMENTED(VstPlugin_num_programs, "sondrel.VstPlugin.num_programs")
SONDREL_NOT_IMPLEMENTED(VstPlugin_num_params, "sondrel.VstPlugin.num_params")
SONDREL_NOT_IMPLEMENTED(VstPlugin_num_inputs, "sondrel.VstPlugin.num_inputs")
SONDREL_NOT_IMPLEMENTED(VstPlugin_num_outputs, "sondrel.VstPlugin.num_outputs")
SONDREL_NOT_IMPLEMENTED(VstPlugin_grabdata, "sondrel.VstPlugin._grabdata")
SONDREL_NOT_IMPLEMENTED(VstPlugin_process, "sondrel.VstPlugin._process")

PyMethodDef obj_methods[] = {
    SONDREL_KWMETHOD("name", VstPlugin_name, nullptr),
    SONDREL_KWMETHOD("is_vst2", VstPlugin_is_vst2, nullptr),
    SONDREL_KWMETHOD("is_synth", VstPlugin_is_synth, nullptr),
    SONDREL_KWMETHOD("can_receive_midi", VstPlugin_can_receive_midi, nullptr),
    SONDREL_KWMETHOD("can_send_midi", VstPlugin_can_send_midi, nullptr),
    SONDREL_KWMETHOD("num_categories", VstPlugin_num_categories, nullptr),
    SONDREL_KWMETHOD("can_midi_program_names", VstPlugin_can_midi_program_names, nullptr),
    SONDREL_KWMETHOD("send_midi", VstPlugin_send_midi, nullptr),
    SONDREL_KWMETHOD("set_program", VstPlugin_set_program, nullptr),
    SONDREL_KWMETHOD("set_enable", VstPlugin_set_enable, nullptr),
    SONDREL_KWMETHOD("get_enable", VstPlugin_get_enable, nullptr),
    SONDREL_KWMETHOD("set_param", VstPlugin_set_param, nullptr),
    SONDREL_KWMETHOD("get_param", VstPlugin_get_param, nullptr),
    SONDREL_KWMETHOD("program_name", VstPlugin_program_name, nullptr),
    SONDREL_KWMETHOD("param_name", VstPlugin_param_name, nullptr),
    SONDREL_KWMETHOD("param_properties_isswitch", VstPlugin_param_properties_isswitch, nullptr),
    SONDREL_KWMETHOD("param_label", VstPlugin_param_label, nullptr),
    SONDREL_KWMETHOD("param_display", VstPlugin_param_display, nullptr),
    SONDREL_KWMETHOD("product_string", VstPlugin_product_string, nullptr),
    SONDREL_KWMETHOD("num_programs", VstPlugin_num_programs, nullptr),
    SONDREL_KWMETHOD("num_params", VstPlugin_num_params, nullptr),
    SONDREL_KWMETHOD("num_inputs", VstPlugin_num_inputs, nullptr),
    SONDREL_KWMETHOD("num_outputs", VstPlugin_num_outputs, nullptr),
    SONDREL_KWMETHOD("_grabdata", VstPlugin_grabdata, nullptr),
    SONDREL_KWMETHOD("_process", VstPlugin_process, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject VstPluginType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "sondrel.VstPlugin";
    t.tp_basicsize = sizeof(VstPluginObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_base = &AudioBaseType;
    t.tp_new = obj_new;
    t.tp_dealloc = obj_dealloc;
    t.tp_traverse = obj_traverse;
    t.tp_clear = obj_clear;
    t.tp_methods = obj_methods;
    return t;
}();

}  // namespace sondrel
