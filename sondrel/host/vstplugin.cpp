// VstPlugin: a loaded VST 2 plug-in as a Python object, its queries, parameters,
// programs and notes, its place in the pull chain (_grabdata, _process), whole
// recordings (process) and its state and presets.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

#include "chain/audiobase.h"
#include "host/plugin_args.h"
#include "host/vst_host.h"
#include "host/vstplugin_isolated.h"
#include "host/vst_presets.h"
#include "host/vst_render.h"
#include "module/registry.h"

namespace sondrel {
namespace {

struct VstPluginObject {
    AudioBaseObject base;
    PyObject* dll;           // the path exactly as the caller gave it
    VstInstance* instance;   // owned; null while no plug-in is loaded
    AEffect* proxy;          // owned with instance when isolated: its host process; else null
    PyObject* load_error;    // why the last construction loaded nothing (str), else None
    int enabled;             // nonzero: through the plug-in; 0: bypass
    int users;               // calls inside the plug-in or waiting for it (counted with the interpreter lock)
};

VstPluginObject* as_plugin(PyObject* o) { return reinterpret_cast<VstPluginObject*>(o); }

// The instance's plug-in, or Exception "VstPlugin.<method>: no plug-in loaded",
// followed by why in brackets when a construction failed to load one.
AEffect* require_effect(PyObject* self, const char* fullname) {
    auto* plugin = as_plugin(self);
    // A closed instance (at exit) has none either.
    if (plugin->instance && plugin->instance->effect()) return plugin->instance->effect();
    if (plugin->load_error != Py_None)
        PyErr_Format(PyExc_Exception, "VstPlugin.%s: no plug-in loaded (%U)", vstplugin_method(fullname),
                     plugin->load_error);
    else
        PyErr_Format(PyExc_Exception, "VstPlugin.%s: no plug-in loaded", vstplugin_method(fullname));
    return nullptr;
}

// The loader's message, with the platform's own reason where it gave one.
PyObject* load_error_text(const char* error, const std::string& detail) {
    if (detail.empty()) return PyUnicode_FromString(error);
    Ref why = Ref::steal(PyUnicode_DecodeUTF8(detail.data(), static_cast<Py_ssize_t>(detail.size()), "replace"));
    return why ? PyUnicode_FromFormat("%s: %U", error, why.get()) : nullptr;
}

PyObject* yes_no(bool b) { return PyLong_FromLong(b ? 1 : 0); }

// Calls into one plug-in never overlap: each holds the instance's lock, waited
// for with the interpreter lock released. Counted as a user meanwhile, so the
// instance is not replaced under it. A plug-in closed while the call waited
// (at exit) fails the call as one with no plug-in loaded.
class PluginCall {
public:
    PluginCall(PyObject* self, const char* fullname) : self_(as_plugin(self)), instance_(self_->instance) {
        ++self_->users;
        lock_releasing_gil(instance_->mutex());
        if (!instance_->effect()) require_effect(self, fullname);
    }
    PluginCall(const PluginCall&) = delete;
    PluginCall& operator=(const PluginCall&) = delete;
    ~PluginCall() {
        instance_->mutex().unlock();
        --self_->users;
    }
    explicit operator bool() const { return instance_->effect() != nullptr; }

private:
    VstPluginObject* self_;
    VstInstance* instance_;
};

// Runs work(instance) holding the instance's lock with the interpreter lock
// released; work must not touch Python. False, with the exception set, if the
// plug-in was closed meanwhile.
template <class Work>
bool run_released(PyObject* self, const char* fullname, Work&& work) {
    VstPluginObject* plugin = as_plugin(self);
    VstInstance* instance = plugin->instance;
    bool open = false;
    ++plugin->users;
    without_interpreter_lock([&] {
        std::lock_guard<std::mutex> hold(instance->mutex());
        open = instance->effect() != nullptr;
        if (open) work(*instance);
    });
    --plugin->users;
    if (!open) require_effect(self, fullname);
    return open;
}

// ---- construction and GC slots

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_plugin(type->tp_alloc(type, 0));
    if (self) {
        audiobase_init_fields(&self->base);
        self->dll = new_none();
        self->instance = nullptr;
        self->proxy = nullptr;
        self->load_error = new_none();
        self->enabled = 0;
        self->users = 0;
    }
    return reinterpret_cast<PyObject*>(self);
}

// Forgets the plug-in; an isolated one's host process ends with it.
void release_instance(VstPluginObject* self) {
    VstInstance* instance = self->instance;
    AEffect* proxy = self->proxy;
    self->instance = nullptr;
    self->proxy = nullptr;
    delete instance;  // closes the plug-in, through the proxy when isolated
    isolated_release(proxy);
}

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"dll", "isolated", "timeout", "process_timeout", nullptr};
    PyObject* dll = Py_None;
    int isolated = 0;
    PyObject *timeout = nullptr, *process_timeout = nullptr;
    IsolatedLimits limits;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O$pOO:VstPlugin", const_cast<char**>(kwlist), &dll, &isolated,
                                     &timeout, &process_timeout) ||
        !isolated_limits(timeout, process_timeout, &limits)) {
        SONDREL_TRACEBACK("sondrel.VstPlugin.__init__");
        return -1;
    }
    Ref path;
    if (!path_to_bytes(dll, path)) {
        SONDREL_TRACEBACK("sondrel.VstPlugin.__init__");
        return -1;
    }
    auto* self = as_plugin(o);
    if (self->users > 0) {
        PyErr_SetString(PyExc_Exception, "VstPlugin.__init__: the plug-in is in use on another thread");
        SONDREL_TRACEBACK("sondrel.VstPlugin.__init__");
        return -1;
    }
    std::unique_ptr<VstInstance> instance;
    const char* error = nullptr;
    std::string detail;
    VstInt32 told = 0;
    const char* cpath = PyBytes_AS_STRING(path.get());
    Ref load_error = Ref::borrow(Py_None);
    std::string failure;
    AEffect* effect = isolated ? isolated_load(cpath, limits, &error, &told, &detail, &failure)
                               : vst_plugin(cpath, &error, &told, &detail);
    if (effect) {
        instance.reset(new (std::nothrow) VstInstance(effect, told));
        if (!instance) {
            isolated_release(effect);
            PyErr_NoMemory();
            SONDREL_TRACEBACK("sondrel.VstPlugin.__init__");
            return -1;
        }
    } else if (error) {
        native_printf("After calling vst_plugin dll=%s err=%s\n", cpath, error);
        load_error = Ref::steal(load_error_text(error, detail));
        if (!load_error) {
            SONDREL_TRACEBACK("sondrel.VstPlugin.__init__");
            return -1;
        }
    }
    const bool failed = !effect && !error;  // an isolated plug-in's process failed: raised below
    {
        std::optional<KeptError> kept;
        if (failed) {
            kept.emplace();
            load_error = Ref::steal(PyUnicode_DecodeUTF8(failure.data(), static_cast<Py_ssize_t>(failure.size()),
                                                         "replace"));
            if (!load_error) load_error = Ref::borrow(Py_None);
        }
        // A further construction replaces the instance; the earlier plug-in is closed
        // (its library stays loaded).
        release_instance(self);
        self->instance = instance.release();
        self->proxy = isolated ? effect : nullptr;
        set_field(self->load_error, load_error.release());
        Py_INCREF(dll);
        set_field(self->dll, dll);
        self->enabled = 1;
    }
    if (failed) {
        SONDREL_TRACEBACK("sondrel.VstPlugin.__init__");
        return -1;
    }
    return 0;
}

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = as_plugin(o);
    Py_VISIT(self->dll);
    return audiobase_traverse(&self->base, visit, arg);
}

int obj_clear(PyObject* o) {
    auto* self = as_plugin(o);
    set_field(self->dll, new_none());
    set_field(self->load_error, new_none());
    return audiobase_clear(&self->base);
}

void obj_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    obj_clear(o);
    // The plug-in is switched off and closed; its library stays loaded.
    release_instance(as_plugin(o));
    Py_TYPE(o)->tp_free(o);
}

// ---- questions without arguments

typedef PyObject* (*Answer)(AEffect*);

template <const char* Name, Answer answer>
PyObject* ask(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!parse_no_args(args, kwds, vstplugin_method(Name))) return SONDREL_FAIL(Name);
    AEffect* e = require_effect(self, Name);
    if (!e) return SONDREL_FAIL(Name);
    PluginCall call(self, Name);
    if (!call) return SONDREL_FAIL(Name);
    PyObject* result = answer(e);
    return result ? result : SONDREL_FAIL(Name);
}

PyObject* answer_is_vst2(AEffect* e) { return yes_no(e->dispatcher(e, effGetVstVersion, 0, 0, nullptr, 0) >= 2); }
PyObject* answer_is_synth(AEffect* e) { return yes_no(e->flags & effFlagsIsSynth); }
PyObject* answer_receive_midi(AEffect* e) { return yes_no(vst_can_do(e, "receiveVstMidiEvent")); }
PyObject* answer_send_midi(AEffect* e) { return yes_no(vst_can_do(e, "sendVstMidiEvent")); }
PyObject* answer_program_names(AEffect* e) { return yes_no(vst_can_do(e, "midiProgramNames")); }
PyObject* answer_num_categories(AEffect* e) {
    return PyLong_FromSsize_t(e->dispatcher(e, effGetNumProgramCategories, 0, 0, nullptr, 0));
}
PyObject* answer_product_string(AEffect* e) {
    VstText text;
    if (!vst_get_text(e, effGetProductString, 0, 0, text)) return PyUnicode_FromString("NA");
    return text_from_buffer(text, sizeof text);
}
PyObject* answer_num_programs(AEffect* e) { return PyLong_FromLong(e->numPrograms); }
PyObject* answer_num_params(AEffect* e) { return PyLong_FromLong(e->numParams); }
PyObject* answer_num_inputs(AEffect* e) { return PyLong_FromLong(e->numInputs); }
PyObject* answer_num_outputs(AEffect* e) { return PyLong_FromLong(e->numOutputs); }

constexpr char kIsVst2[] = "sondrel.VstPlugin.is_vst2";
constexpr char kIsSynth[] = "sondrel.VstPlugin.is_synth";
constexpr char kCanReceiveMidi[] = "sondrel.VstPlugin.can_receive_midi";
constexpr char kCanSendMidi[] = "sondrel.VstPlugin.can_send_midi";
constexpr char kNumCategories[] = "sondrel.VstPlugin.num_categories";
constexpr char kCanMidiProgramNames[] = "sondrel.VstPlugin.can_midi_program_names";
constexpr char kProductString[] = "sondrel.VstPlugin.product_string";
constexpr char kNumPrograms[] = "sondrel.VstPlugin.num_programs";
constexpr char kNumParams[] = "sondrel.VstPlugin.num_params";
constexpr char kNumInputs[] = "sondrel.VstPlugin.num_inputs";
constexpr char kNumOutputs[] = "sondrel.VstPlugin.num_outputs";

// ---- texts asked by index

template <const char* Name, VstInt32 opcode>
PyObject* ask_text(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"index", nullptr};
    char format[64];
    std::snprintf(format, sizeof format, "O:%s", vstplugin_method(Name));
    PyObject* index_obj = nullptr;
    int index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kwlist), &index_obj) ||
        !object_to_int(index_obj, &index, false))
        return SONDREL_FAIL(Name);
    AEffect* e = require_effect(self, Name);
    if (!e || !check_param_index(e, index, Name)) return SONDREL_FAIL(Name);
    PluginCall call(self, Name);
    if (!call) return SONDREL_FAIL(Name);
    VstText text;
    vst_get_text(e, opcode, index, 0, text);
    PyObject* result = text_from_buffer(text, sizeof text);
    return result ? result : SONDREL_FAIL(Name);
}

constexpr char kParamName[] = "sondrel.VstPlugin.param_name";
constexpr char kParamLabel[] = "sondrel.VstPlugin.param_label";
constexpr char kParamDisplay[] = "sondrel.VstPlugin.param_display";

// ---- the rest, one function each

constexpr char kName[] = "sondrel.VstPlugin.name";
PyObject* VstPlugin_name(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!parse_no_args(args, kwds, "name")) return SONDREL_FAIL(kName);
    PyObject* dll = as_plugin(self)->dll;
    Py_INCREF(dll);
    return dll;
}

PyObject* VstPlugin_get_enable(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!parse_no_args(args, kwds, "get_enable")) return SONDREL_FAIL("sondrel.VstPlugin.get_enable");
    return PyLong_FromLong(as_plugin(self)->enabled);
}

PyObject* VstPlugin_set_enable(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"enable", nullptr};
    PyObject* obj = nullptr;
    int enable = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:set_enable", const_cast<char**>(kwlist), &obj) ||
        !object_to_int(obj, &enable, false))
        return SONDREL_FAIL("sondrel.VstPlugin.set_enable");
    as_plugin(self)->enabled = enable;
    Py_RETURN_NONE;
}

constexpr char kSendMidi[] = "sondrel.VstPlugin.send_midi";
PyObject* VstPlugin_send_midi(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"chan", "pitch", "dur", "veloff", nullptr};
    int chan = 0, pitch = 0, veloff = 0;
    long dur = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "iili:send_midi", const_cast<char**>(kwlist), &chan, &pitch,
                                     &dur, &veloff))
        return SONDREL_FAIL(kSendMidi);
    if (!check_midi_note(chan, pitch, dur, veloff, kSendMidi) || !require_effect(self, kSendMidi))
        return SONDREL_FAIL(kSendMidi);
    PluginCall call(self, kSendMidi);
    if (!call) return SONDREL_FAIL(kSendMidi);
    vst_send_midi(*as_plugin(self)->instance, chan, pitch, static_cast<VstInt32>(dur), veloff);
    return PyLong_FromLong(0);
}

constexpr char kSetProgram[] = "sondrel.VstPlugin.set_program";
PyObject* VstPlugin_set_program(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"value", nullptr};
    int value = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i:set_program", const_cast<char**>(kwlist), &value))
        return SONDREL_FAIL(kSetProgram);
    AEffect* e = require_effect(self, kSetProgram);
    if (!e || !check_program_index(e, value, kSetProgram)) return SONDREL_FAIL(kSetProgram);
    PluginCall call(self, kSetProgram);
    if (!call) return SONDREL_FAIL(kSetProgram);
    return PyLong_FromLong(vst_set_program(e, value));
}

constexpr char kSetParam[] = "sondrel.VstPlugin.set_param";
PyObject* VstPlugin_set_param(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"index", "f", nullptr};
    PyObject *index_obj = nullptr, *f_obj = nullptr;
    int index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:set_param", const_cast<char**>(kwlist), &index_obj, &f_obj) ||
        !object_to_int(index_obj, &index, false))
        return SONDREL_FAIL(kSetParam);
    const double f = PyFloat_AsDouble(f_obj);
    if ((f == -1.0 && PyErr_Occurred()) || !check_param_value(f, kSetParam)) return SONDREL_FAIL(kSetParam);
    AEffect* e = require_effect(self, kSetParam);
    if (!e || !check_param_index(e, index, kSetParam)) return SONDREL_FAIL(kSetParam);
    PluginCall call(self, kSetParam);
    if (!call) return SONDREL_FAIL(kSetParam);
    if (e->setParameter) e->setParameter(e, index, static_cast<float>(f));
    return PyLong_FromLong(0);
}

constexpr char kGetParam[] = "sondrel.VstPlugin.get_param";
PyObject* VstPlugin_get_param(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"index", nullptr};
    PyObject* index_obj = nullptr;
    int index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:get_param", const_cast<char**>(kwlist), &index_obj) ||
        !object_to_int(index_obj, &index, false))
        return SONDREL_FAIL(kGetParam);
    AEffect* e = require_effect(self, kGetParam);
    if (!e || !check_param_index(e, index, kGetParam)) return SONDREL_FAIL(kGetParam);
    PluginCall call(self, kGetParam);
    if (!call) return SONDREL_FAIL(kGetParam);
    return PyFloat_FromDouble(e->getParameter ? e->getParameter(e, index) : 0.0f);
}

constexpr char kProgramName[] = "sondrel.VstPlugin.program_name";
PyObject* VstPlugin_program_name(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"index", "category", nullptr};
    PyObject *index_obj = nullptr, *category_obj = nullptr;
    int index = 0, category = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:program_name", const_cast<char**>(kwlist), &index_obj,
                                     &category_obj) ||
        !object_to_int(index_obj, &index, false) || !object_to_int(category_obj, &category, false))
        return SONDREL_FAIL(kProgramName);
    AEffect* e = require_effect(self, kProgramName);
    if (!e || !check_program_index(e, index, kProgramName)) return SONDREL_FAIL(kProgramName);
    PluginCall call(self, kProgramName);
    if (!call) return SONDREL_FAIL(kProgramName);
    VstText text;
    vst_get_text(e, effGetProgramNameIndexed, index, category, text);
    PyObject* result = text_from_buffer(text, sizeof text);
    return result ? result : SONDREL_FAIL(kProgramName);
}

constexpr char kIsSwitch[] = "sondrel.VstPlugin.param_properties_isswitch";
PyObject* VstPlugin_param_properties_isswitch(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"index", nullptr};
    int index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i:param_properties_isswitch", const_cast<char**>(kwlist),
                                     &index))
        return SONDREL_FAIL(kIsSwitch);
    AEffect* e = require_effect(self, kIsSwitch);
    if (!e || !check_param_index(e, index, kIsSwitch)) return SONDREL_FAIL(kIsSwitch);
    PluginCall call(self, kIsSwitch);
    if (!call) return SONDREL_FAIL(kIsSwitch);
    VstParameterProperties props;
    std::memset(&props, 0, sizeof props);
    props.maxInteger = -2;
    if (!e->dispatcher(e, effGetParameterProperties, index, 0, &props, 0)) return PyLong_FromLong(-1);
    return PyLong_FromLong(props.maxInteger);
}

constexpr char kGrabdata[] = "sondrel.VstPlugin._grabdata";
constexpr char kProcess[] = "sondrel.VstPlugin._process";
constexpr char kCollect[] = "sondrel._audiobase._collectdata";

// Frames for the plug-in: never past any of the arrays.
VstInt32 frames_within(Py_ssize_t in, Py_ssize_t out, Py_ssize_t out2) {
    return static_cast<VstInt32>(std::min({in, out, out2, static_cast<Py_ssize_t>(INT_MAX)}));
}

// _grabdata through Python-level calls of _collectdata and _process, either of
// which a subclass may have replaced.
PyObject* grabdata_by_name(PyObject* self, PyObject* leng) {
    Ref input = Ref::steal(PyObject_CallMethod(self, "_collectdata", "O", leng));
    if (!input) return SONDREL_FAIL(kGrabdata);
    Py_ssize_t n = PyNumber_AsSsize_t(leng, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return SONDREL_FAIL(kGrabdata);
    Ref out = Ref::steal(new_float_array(n));
    if (!out) return SONDREL_FAIL(kGrabdata);
    Ref out2 = Ref::steal(new_float_array(n));
    if (!out2) return SONDREL_FAIL(kGrabdata);
    Ref none = Ref::steal(PyObject_CallMethod(self, "_process", "OOO", input.get(), out.get(), out2.get()));
    if (!none) return SONDREL_FAIL(kGrabdata);
    return out.release();
}

PyObject* VstPlugin_grabdata(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"leng", nullptr};
    PyObject* leng = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_grabdata", const_cast<char**>(kwlist), &leng))
        return SONDREL_FAIL(kGrabdata);
    // Checked first, so a failing call does not move the input on.
    if (!require_effect(self, kGrabdata)) return SONDREL_FAIL(kGrabdata);
    if (Py_TYPE(self) != &VstPluginType) return grabdata_by_name(self, leng);
    // leng as _collectdata would take it.
    Ref index = Ref::steal(PyNumber_Index(leng));
    Py_ssize_t n = index ? PyLong_AsSsize_t(index.get()) : -1;
    if (n == -1 && PyErr_Occurred()) {
        SONDREL_TRACEBACK(kCollect);
        return SONDREL_FAIL(kGrabdata);
    }
    return vstplugin_grabdata(self, n);
}

PyObject* VstPlugin_process(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"inarr", "outarr", "outarr2", nullptr};
    PyObject *inarr = nullptr, *outarr = nullptr, *outarr2 = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_process", const_cast<char**>(kwlist), &inarr, &outarr,
                                     &outarr2))
        return SONDREL_FAIL(kProcess);
    FloatBuffer in, out, out2;
    if (!in.acquire(inarr, "inarr", false) || !out.acquire(outarr, "outarr", true) ||
        !out2.acquire(outarr2, "outarr2", true))
        return SONDREL_FAIL(kProcess);
    if (!require_effect(self, kProcess)) return SONDREL_FAIL(kProcess);
    auto* plugin = as_plugin(self);
    bool done;
    {
        PluginCall call(self, kProcess);
        if (!call) return SONDREL_FAIL(kProcess);
        done = vst_process(*plugin->instance, in.data(), out.data(), out2.data(),
                           frames_within(in.size(), out.size(), out2.size()), plugin->enabled);
    }
    if (!done) {
        PyErr_NoMemory();
        return SONDREL_FAIL(kProcess);
    }
    Py_RETURN_NONE;
}

// ---- whole recordings

// The events of `midi` (None: none), each checked: ValueError naming the first bad one.
bool parse_midi(PyObject* midi, Py_ssize_t frames, std::vector<VstTimedEvent>& out) {
    if (midi == Py_None) return true;
    Ref seq = Ref::steal(PySequence_Fast(midi, "VstPlugin.process: midi must be a sequence of (frame, bytes) pairs"));
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    try {
        out.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        // A pair is a tuple or a list of two.
        if (!(PyTuple_Check(item) || PyList_Check(item)) || PySequence_Fast_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_ValueError, "VstPlugin.process: MIDI event %zd is not a (frame, bytes) pair", i);
            return false;
        }
        PyObject* frame_obj = PySequence_Fast_GET_ITEM(item, 0);
        PyObject* message = PySequence_Fast_GET_ITEM(item, 1);
        if (!PyIndex_Check(frame_obj)) {
            PyErr_Format(PyExc_ValueError, "VstPlugin.process: MIDI event %zd: frame is not an int (got %s)", i,
                         Py_TYPE(frame_obj)->tp_name);
            return false;
        }
        // Past the range of Py_ssize_t counts as outside too.
        const Py_ssize_t frame = PyNumber_AsSsize_t(frame_obj, nullptr);
        if (frame == -1 && PyErr_Occurred()) return false;
        if (frame < 0 || frame >= frames) {
            PyErr_Format(PyExc_ValueError, "VstPlugin.process: MIDI event %zd: frame %zd is outside 0..%zd", i, frame,
                         frames - 1);
            return false;
        }
        if (!PyBytes_Check(message) && !PyByteArray_Check(message)) {
            PyErr_Format(PyExc_ValueError, "VstPlugin.process: MIDI event %zd: message is not bytes (got %s)", i,
                         Py_TYPE(message)->tp_name);
            return false;
        }
        const bool is_bytes = PyBytes_Check(message);
        const Py_ssize_t size = is_bytes ? PyBytes_GET_SIZE(message) : PyByteArray_GET_SIZE(message);
        if (size < 1 || size > 3) {
            PyErr_Format(PyExc_ValueError,
                         "VstPlugin.process: MIDI event %zd: a short message is 1 to 3 bytes, this one is %zd", i,
                         size);
            return false;
        }
        const char* data = is_bytes ? PyBytes_AS_STRING(message) : PyByteArray_AS_STRING(message);
        VstTimedEvent event = {static_cast<VstInt32>(frame), static_cast<unsigned char>(size), {0, 0, 0}};
        std::memcpy(event.data, data, static_cast<std::size_t>(size));
        out.push_back(event);
    }
    return true;
}

constexpr char kProcessAudio[] = "sondrel.VstPlugin.process";
PyObject* VstPlugin_process_audio(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"audio", "midi", nullptr};
    PyObject *audio_obj = nullptr, *midi = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:process", const_cast<char**>(kwlist), &audio_obj, &midi))
        return SONDREL_FAIL(kProcessAudio);
    FloatBuffer audio;
    if (!audio.acquire(audio_obj, "audio", false, true)) return SONDREL_FAIL(kProcessAudio);
    AEffect* e = require_effect(self, kProcessAudio);
    if (!e) return SONDREL_FAIL(kProcessAudio);
    const Py_ssize_t channels = audio.channels(), frames = audio.frames();
    const VstInt32 takes = vst_channels(e->numInputs), gives = vst_channels(e->numOutputs);
    if (channels > takes) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.process: audio has %zd channels, the plug-in takes %d", channels,
                     takes);
        return SONDREL_FAIL(kProcessAudio);
    }
    if (frames > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.process: audio has %zd frames, at most %d are taken at once", frames,
                     INT_MAX);
        return SONDREL_FAIL(kProcessAudio);
    }
    std::vector<VstTimedEvent> events;
    if (!parse_midi(midi, frames, events)) return SONDREL_FAIL(kProcessAudio);
    if (!vst_drivable(e)) {
        PyErr_SetString(PyExc_Exception, "VstPlugin.process: the plug-in has no processing the host can call");
        return SONDREL_FAIL(kProcessAudio);
    }
    Ref result = Ref::steal(new_float_frames(gives, frames));
    if (!result) return SONDREL_FAIL(kProcessAudio);
    FloatBuffer out;
    if (!out.acquire(result.get(), "result", true, true)) return SONDREL_FAIL(kProcessAudio);
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
    try {
        for (Py_ssize_t c = 0; c < channels; ++c) inputs.push_back(audio.data() + c * frames);
        for (VstInt32 c = 0; c < gives; ++c) outputs.push_back(out.data() + c * frames);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return SONDREL_FAIL(kProcessAudio);
    }
    RenderResult rendered = RenderResult::ok;
    if (!run_released(self, kProcessAudio, [&](VstInstance& instance) {
            rendered = vst_render(instance, inputs.data(), static_cast<VstInt32>(channels), outputs.data(),
                                  static_cast<VstInt32>(frames), events.data(), events.size());
        }))
        return SONDREL_FAIL(kProcessAudio);
    if (rendered == RenderResult::no_memory) {
        PyErr_NoMemory();
        return SONDREL_FAIL(kProcessAudio);
    }
    out.release();
    return result.release();
}

// ---- state and presets

// Runs a state operation with the interpreter lock released; false with the
// exception set if the plug-in was closed meanwhile or memory ran out.
template <class Work>
bool run_state(PyObject* self, const char* fullname, Work&& work) {
    bool enough = true;
    if (!run_released(self, fullname, [&](VstInstance& instance) {
            try {
                work(instance.effect());
            } catch (const std::bad_alloc&) {
                enough = false;
            }
        }))
        return false;
    if (!enough) PyErr_NoMemory();
    return enough;
}

constexpr char kGetState[] = "sondrel.VstPlugin.get_state";
PyObject* VstPlugin_get_state(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!parse_no_args(args, kwds, "get_state") || !require_effect(self, kGetState)) return SONDREL_FAIL(kGetState);
    Bytes state;
    if (!run_state(self, kGetState, [&](AEffect* e) { state = vst_get_state(e); })) return SONDREL_FAIL(kGetState);
    PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(state.data()),
                                                 static_cast<Py_ssize_t>(state.size()));
    return result ? result : SONDREL_FAIL(kGetState);
}

constexpr char kSetState[] = "sondrel.VstPlugin.set_state";
PyObject* VstPlugin_set_state(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"data", nullptr};
    Py_buffer view;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "y*:set_state", const_cast<char**>(kwlist), &view))
        return SONDREL_FAIL(kSetState);
    Bytes data;
    try {
        const auto* p = static_cast<const unsigned char*>(view.buf);
        data.assign(p, p + view.len);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    PyBuffer_Release(&view);
    if (PyErr_Occurred() || !require_effect(self, kSetState)) return SONDREL_FAIL(kSetState);
    std::string error;
    if (!run_state(self, kSetState, [&](AEffect* e) { error = vst_set_state(e, data); }))
        return SONDREL_FAIL(kSetState);
    if (!error.empty()) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.set_state: %s", error.c_str());
        return SONDREL_FAIL(kSetState);
    }
    Py_RETURN_NONE;
}

// The path argument of the preset methods, as bytes and as text for messages.
bool preset_path(PyObject* args, PyObject* kwds, const char* format, Ref& path, Ref& shown) {
    static const char* kwlist[] = {"path", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kwlist), &obj) ||
        !path_to_bytes(obj, path))
        return false;
    shown = Ref::steal(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path.get())));
    return static_cast<bool>(shown);
}

bool has_suffix(const char* path, const char* suffix) {
    const std::size_t n = std::strlen(path), k = std::strlen(suffix);
    return n >= k && strcasecmp(path + n - k, suffix) == 0;
}

constexpr char kSavePreset[] = "sondrel.VstPlugin.save_preset";
PyObject* VstPlugin_save_preset(PyObject* self, PyObject* args, PyObject* kwds) {
    Ref path, shown;
    if (!preset_path(args, kwds, "O:save_preset", path, shown)) return SONDREL_FAIL(kSavePreset);
    const char* cpath = PyBytes_AS_STRING(path.get());
    const bool bank = has_suffix(cpath, ".fxb");
    if (!bank && !has_suffix(cpath, ".fxp")) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.save_preset: %U: name a .fxp (program) or .fxb (bank) file",
                     shown.get());
        return SONDREL_FAIL(kSavePreset);
    }
    if (!require_effect(self, kSavePreset)) return SONDREL_FAIL(kSavePreset);
    Bytes file;
    if (!run_state(self, kSavePreset, [&](AEffect* e) { file = bank ? vst_bank_file(e) : vst_program_file(e); }))
        return SONDREL_FAIL(kSavePreset);
    if (!vst_write_file(cpath, file)) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.get());
        return SONDREL_FAIL(kSavePreset);
    }
    Py_RETURN_NONE;
}

constexpr char kLoadPreset[] = "sondrel.VstPlugin.load_preset";
PyObject* VstPlugin_load_preset(PyObject* self, PyObject* args, PyObject* kwds) {
    Ref path, shown;
    if (!preset_path(args, kwds, "O:load_preset", path, shown) || !require_effect(self, kLoadPreset))
        return SONDREL_FAIL(kLoadPreset);
    Bytes file;
    bool read = false;
    const char* cpath = PyBytes_AS_STRING(path.get());
    without_interpreter_lock([&] {
        try {
            read = vst_read_file(cpath, file);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
        }
    });
    if (!read) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.get());
        return SONDREL_FAIL(kLoadPreset);
    }
    std::string error;
    if (!run_state(self, kLoadPreset, [&](AEffect* e) { error = vst_load_preset(e, file); }))
        return SONDREL_FAIL(kLoadPreset);
    if (!error.empty()) {
        PyErr_Format(PyExc_Exception, "VstPlugin.load_preset: %U: %s", shown.get(), error.c_str());
        return SONDREL_FAIL(kLoadPreset);
    }
    Py_RETURN_NONE;
}

const char class_doc[] = SONDREL_SIGNATURE("VstPlugin(dll, *, isolated=False, timeout=None, process_timeout=None)")
    "This class represents a VST plugin, and has methods for\n"
    "most of the interfaces to a VST plugin.\n"
    "\n"
    "- dll (filename of VST plugin DLL to load)\n";

PyMethodDef obj_methods[] = {
    SONDREL_KWMETHOD("name", VstPlugin_name, SONDREL_SIGNATURE("name($self, /)")),
    SONDREL_KWMETHOD("is_vst2", (ask<kIsVst2, answer_is_vst2>), SONDREL_SIGNATURE("is_vst2($self, /)")),
    SONDREL_KWMETHOD("is_synth", (ask<kIsSynth, answer_is_synth>), SONDREL_SIGNATURE("is_synth($self, /)")),
    SONDREL_KWMETHOD("can_receive_midi", (ask<kCanReceiveMidi, answer_receive_midi>),
                     SONDREL_SIGNATURE("can_receive_midi($self, /)")),
    SONDREL_KWMETHOD("can_send_midi", (ask<kCanSendMidi, answer_send_midi>),
                     SONDREL_SIGNATURE("can_send_midi($self, /)")),
    SONDREL_KWMETHOD("num_categories", (ask<kNumCategories, answer_num_categories>),
                     SONDREL_SIGNATURE("num_categories($self, /)")),
    SONDREL_KWMETHOD("can_midi_program_names", (ask<kCanMidiProgramNames, answer_program_names>),
                     SONDREL_SIGNATURE("can_midi_program_names($self, /)")),
    SONDREL_KWMETHOD("send_midi", VstPlugin_send_midi,
                     SONDREL_SIGNATURE("send_midi($self, /, chan, pitch, dur, veloff)")),
    SONDREL_KWMETHOD("set_program", VstPlugin_set_program, SONDREL_SIGNATURE("set_program($self, /, value)")),
    SONDREL_KWMETHOD("set_enable", VstPlugin_set_enable, SONDREL_SIGNATURE("set_enable($self, /, enable)")),
    SONDREL_KWMETHOD("get_enable", VstPlugin_get_enable, SONDREL_SIGNATURE("get_enable($self, /)")),
    SONDREL_KWMETHOD("set_param", VstPlugin_set_param, SONDREL_SIGNATURE("set_param($self, /, index, f)")),
    SONDREL_KWMETHOD("get_param", VstPlugin_get_param, SONDREL_SIGNATURE("get_param($self, /, index)")),
    SONDREL_KWMETHOD("program_name", VstPlugin_program_name,
                     SONDREL_SIGNATURE("program_name($self, /, index, category)")),
    SONDREL_KWMETHOD("param_name", (ask_text<kParamName, effGetParamName>),
                     SONDREL_SIGNATURE("param_name($self, /, index)")),
    SONDREL_KWMETHOD("param_properties_isswitch", VstPlugin_param_properties_isswitch,
                     SONDREL_SIGNATURE("param_properties_isswitch($self, /, index)")),
    SONDREL_KWMETHOD("param_label", (ask_text<kParamLabel, effGetParamLabel>),
                     SONDREL_SIGNATURE("param_label($self, /, index)")),
    SONDREL_KWMETHOD("param_display", (ask_text<kParamDisplay, effGetParamDisplay>),
                     SONDREL_SIGNATURE("param_display($self, /, index)")),
    SONDREL_KWMETHOD("product_string", (ask<kProductString, answer_product_string>),
                     SONDREL_SIGNATURE("product_string($self, /)")),
    SONDREL_KWMETHOD("num_programs", (ask<kNumPrograms, answer_num_programs>),
                     SONDREL_SIGNATURE("num_programs($self, /)")),
    SONDREL_KWMETHOD("num_params", (ask<kNumParams, answer_num_params>), SONDREL_SIGNATURE("num_params($self, /)")),
    SONDREL_KWMETHOD("num_inputs", (ask<kNumInputs, answer_num_inputs>), SONDREL_SIGNATURE("num_inputs($self, /)")),
    SONDREL_KWMETHOD("num_outputs", (ask<kNumOutputs, answer_num_outputs>),
                     SONDREL_SIGNATURE("num_outputs($self, /)")),
    SONDREL_KWMETHOD("_grabdata", VstPlugin_grabdata,
                     SONDREL_SIGNATURE("_grabdata($self, /, leng)")
                     "Collect and process the next 'leng' values from\nthe input of this plugin."),
    SONDREL_KWMETHOD("_process", VstPlugin_process,
                     SONDREL_SIGNATURE("_process($self, /, inarr, outarr, outarr2)")
                     "Call the VST plugin's process method to process data."),
    SONDREL_KWMETHOD("process", VstPlugin_process_audio,
                     SONDREL_SIGNATURE("process($self, /, audio, midi=None)")
                     "Runs audio (float32, shape (channels, frames); 1-D is one channel) through the\n"
                     "plug-in, with midi a sequence of (frame, bytes) short messages, and returns a\n"
                     "float32 array of shape (num_outputs(), frames). The plug-in always runs:\n"
                     "set_enable() is the pull chain's bypass."),
    SONDREL_KWMETHOD("get_state", VstPlugin_get_state,
                     SONDREL_SIGNATURE("get_state($self, /)") "The plug-in's state as bytes."),
    SONDREL_KWMETHOD("set_state", VstPlugin_set_state,
                     SONDREL_SIGNATURE("set_state($self, /, data)") "Restores a state from get_state()."),
    SONDREL_KWMETHOD("save_preset", VstPlugin_save_preset,
                     SONDREL_SIGNATURE("save_preset($self, /, path)")
                     "Writes the current program (.fxp) or the bank (.fxb)."),
    SONDREL_KWMETHOD("load_preset", VstPlugin_load_preset,
                     SONDREL_SIGNATURE("load_preset($self, /, path)") "Reads a .fxp or .fxb file."),
    {nullptr, nullptr, 0, nullptr},
};

// Run by the interpreter's atexit, ahead of its finalization and of the
// libraries' own destructors: every plug-in still open is closed while its
// library is whole. One kept by a script works until then.
PyObject* close_plugins_at_exit(PyObject*, PyObject*) {
    close_live_plugins();
    Py_RETURN_NONE;
}

PyMethodDef close_plugins_def = {"_close_plugins_at_exit", close_plugins_at_exit, METH_NOARGS, nullptr};

AEffect* plugin_proxy(PyObject* self) { return as_plugin(self)->proxy; }
void drop_plugin(PyObject* self) { release_instance(as_plugin(self)); }

}  // namespace

// The whole pull of a VstPlugin whose _collectdata and _process are the
// module's own: the output is written once, and the second output, which
// nobody sees, is never made.
PyObject* vstplugin_grabdata(PyObject* self, Py_ssize_t leng) {
    if (!require_effect(self, kGrabdata)) return SONDREL_FAIL(kGrabdata);
    auto* plugin = as_plugin(self);
    Ref input = Ref::steal(audiobase_collect(&plugin->base, leng));
    if (!input) return SONDREL_FAIL(kGrabdata);
    Ref out = Ref::steal(new_unfilled_float_array(leng));
    if (!out) return SONDREL_FAIL(kGrabdata);
    FloatBuffer in, o;
    // The input chain may have replaced the plug-in meanwhile: asked again.
    if (!in.acquire(input.get(), "inarr", false) || !o.acquire(out.get(), "outarr", true) ||
        !require_effect(self, kProcess)) {
        SONDREL_TRACEBACK(kProcess);
        return SONDREL_FAIL(kGrabdata);
    }
    // The output is new: the plug-in writes straight into it, and what the input
    // did not reach is silence.
    const VstInt32 frames = frames_within(in.size(), o.size(), o.size());
    bool done;
    {
        PluginCall call(self, kProcess);
        if (!call) {
            SONDREL_TRACEBACK(kProcess);
            return SONDREL_FAIL(kGrabdata);
        }
        done = vst_process(*plugin->instance, in.data(), o.data(), nullptr, frames, plugin->enabled,
                           VstOutputs::kReplace);
    }
    if (!done) {
        PyErr_NoMemory();
        SONDREL_TRACEBACK(kProcess);
        return SONDREL_FAIL(kGrabdata);
    }
    if (isolated_failed(self, "_process")) return SONDREL_FAIL(kGrabdata);
    std::memset(o.data() + frames, 0, static_cast<std::size_t>(o.size() - frames) * sizeof(float));
    return out.release();
}

bool close_plugins_at_exit_register() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref hook = Ref::steal(PyCFunction_New(&close_plugins_def, nullptr));
    if (!atexit || !hook) return false;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return static_cast<bool>(done);
}

PyTypeObject VstPluginType = make_class("sondrel.VstPlugin", sizeof(VstPluginObject), class_doc, &AudioBaseType,
    {obj_new, obj_init, obj_dealloc, obj_traverse, obj_clear,
     isolated_guarded(obj_methods, {plugin_proxy, drop_plugin})});

}  // namespace sondrel
