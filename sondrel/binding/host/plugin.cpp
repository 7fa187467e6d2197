// Plugin: the type every plug-in format's class derives from (VstPlugin,
// Vst3Plugin, Lv2Plugin), a loaded plug-in as a Python object: its queries, parameters,
// programs and notes, its place in the pull chain (_grabdata, _process) and whole
// recordings (process); its state and reset are in plugin_state.cpp.
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding/chain/audiobase.h"
#include "binding/chain/audiobase_decl.h"
#include "binding/host/plugin_args.h"
#include "binding/host/audio_args.h"
#include "binding/host/automation_args.h"
#include "binding/host/midi_args.h"
#include "binding/host/process_args.h"
#include "binding/host/render_request.h"
#include "binding/host/python_control.h"
#include "binding/host/tempo_args.h"
#include "native/base/native_print.h"
#include "native/formats/vst2/vst2_processor.h"
#include "binding/host/plugin_decl.h"
#include "binding/host/plugin_object.h"
#include "binding/host/plugin_isolated.h"
#include "binding/host/plugin_params.h"
#include "binding/host/plugin_pickle.h"
#include "binding/host/plugin_python.h"
#include "binding/host/plugin_state.h"
#include "binding/host/plugin_tempo.h"
#include "native/host/render.h"
#include "binding/core/registry.h"

namespace sondrel {

thread_local const PluginCall* PluginCall::t_innermost = nullptr;

// The instance's plug-in, or Exception "VstPlugin.<method>: no plug-in loaded",
// followed by why in brackets when a construction failed to load one.
Processor* require_processor(PyObject* self, Method method) {
    auto* plugin = as_plugin(self);
    // A closed instance (at exit) has none either.
    if (Processor* p = plugin->instance ? plugin->instance->processor() : nullptr) return p;
    if (plugin->load_error != Py_None)
        PyErr_Format(PyExc_Exception, "%s: no plug-in loaded (%U)", method.shown(), plugin->load_error);
    else
        PyErr_Format(PyExc_Exception, "%s: no plug-in loaded", method.shown());
    return nullptr;
}

const PluginFormat kNoFormat{"Plugin", nullptr};

Method plugin_method(PyObject* self, const char* qualname) {
    const PluginFormat* format = as_plugin(self)->format;
    if (format == &kNoFormat) return Method{qualname};
    // Keyed by where the texts are: each format's and each declaration's is one constant.
    using Names = std::map<std::pair<const PluginFormat*, const char*>, std::string>;
    try {
        static Names* const names = new Names;  // never freed: a method may run during the exit
        const auto key = std::make_pair(format, qualname);
        auto found = names->find(key);
        if (found == names->end())
            found =
                names->emplace(key, std::string("sondrel.") + format->shown + "." + Method{qualname}.bare()).first;
        return Method{found->second.c_str()};
    } catch (const std::bad_alloc&) {
        return Method{qualname};  // out of memory: named as declared
    }
}

// ---- construction and GC slots

PyObject* plugin_new(PyTypeObject* type, const PluginFormat* format) {
    auto* self = as_plugin(type->tp_alloc(type, 0));
    if (self) {
        audiobase_init_fields(&self->base);
        self->format = format;
        self->dll = new_none();
        self->instance = nullptr;
        self->proxy = nullptr;
        self->load_keywords = new_none();
        self->load_error = new_none();
        self->enabled = 0;
        self->users = 0;
        self->isolated = 0;
        self->limits = IsolatedLimits{};
    }
    return reinterpret_cast<PyObject*>(self);
}

int plugin_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = as_plugin(o);
    Py_VISIT(self->dll);
    Py_VISIT(self->load_keywords);
    return audiobase_traverse(&self->base, visit, arg);
}

int plugin_clear(PyObject* o) {
    auto* self = as_plugin(o);
    set_field(self->dll, none());
    set_field(self->load_keywords, none());
    set_field(self->load_error, none());
    return audiobase_clear(&self->base);
}

// Forgets the plug-in, switched off and closed (its library stays loaded); an
// isolated one's host process ends with it. Reads no Python field: it is the
// class's native release, run before the fields are cleared.
void release_plugin(PyObject* o) {
    auto* self = as_plugin(o);
    PluginInstance* instance = self->instance;
    AEffect* proxy = self->proxy;
    self->instance = nullptr;
    self->proxy = nullptr;
    delete instance;  // closes the plug-in, through the proxy when isolated
    isolated_release(proxy);
}

// Exception "VstPlugin.<method>: the plug-in is in use on another thread"; null.
PyObject* in_use_elsewhere(Method method) {
    PyErr_Format(PyExc_Exception, "%s: the plug-in is in use on another thread", method.shown());
    return nullptr;
}

// Closes an instance never handed to the object, and ends its host process when isolated.
void discard_instance(std::unique_ptr<PluginInstance> instance, bool isolated) {
    AEffect* effect = instance && isolated ? vst2_effect(*instance) : nullptr;
    instance.reset();
    isolated_release(effect);
}

namespace {

PyObject* plugin_tp_new(PyTypeObject* type, PyObject*, PyObject*) { return plugin_new(type, &kNoFormat); }

// Plugin() itself: a plug-in is loaded by the class of its format.
int plugin_init(PyObject*, PyObject* args, PyObject* kwds) {
    if (!parse<decl::Plugin::init>(args, kwds)) return -1;
    PyErr_SetString(PyExc_TypeError,
                    "Plugin() makes no plug-in: every format's class derives from it; load one with "
                    "VstPlugin(dll=path) or load_plugin(path)");
    return -1;
}

// ---- questions without arguments

// A format that does not say so makes no instrument.
PyObject* answer_is_synth(PyObject* self, Processor&) {
    const FormatAnswers* own = own_answers(self);
    return own && own->is_synth ? own->is_synth(*as_plugin(self)->instance) : yes_no(false);
}
// Counts the processor answers from its last call between pieces (an Answer takes it as ask() has it).
// cppcheck-suppress constParameterCallback
PyObject* answer_num_programs(PyObject*, Processor& p) { return PyLong_FromLong(p.program_count()); }
// cppcheck-suppress constParameterCallback
PyObject* answer_num_params(PyObject*, Processor& p) { return PyLong_FromLong(p.param_count()); }
// cppcheck-suppress constParameterCallback
PyObject* answer_num_inputs(PyObject*, Processor& p) { return PyLong_FromLong(p.layout().inputs); }
// cppcheck-suppress constParameterCallback
PyObject* answer_num_outputs(PyObject*, Processor& p) { return PyLong_FromLong(p.layout().outputs); }

// ---- the rest, one function each

PyObject* Plugin_name(PyObject* self) { return Ref::borrow(as_plugin(self)->dll).release(); }

PyObject* Plugin_get_enable(PyObject* self) { return PyLong_FromLong(as_plugin(self)->enabled); }

PyObject* Plugin_set_enable(PyObject* self, PyObject* args, PyObject* kwds) {
    IntArg enable;
    if (!parse<decl::Plugin::set_enable>(args, kwds, IntArg::convert, &enable) || !enable.checked()) return nullptr;
    as_plugin(self)->enabled = enable.value;
    return new_none();
}

PyObject* Plugin_send_midi(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    int chan = 0, pitch = 0, veloff = 0;
    long dur = 0;
    if (!parse<decl::Plugin::send_midi>(args, kwds, &chan, &pitch, &dur, &veloff) ||
        !check_midi_note(chan, pitch, dur, veloff, method) || !require_processor(self, method))
        return nullptr;
    PluginCall call(self, method);
    if (!call) return nullptr;
    send_midi(*as_plugin(self)->instance, chan, pitch, static_cast<VstInt32>(dur), veloff);
    return PyLong_FromLong(0);
}

PyObject* Plugin_set_program(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    int value = 0;
    if (!parse<decl::Plugin::set_program>(args, kwds, &value)) return nullptr;
    Processor* p = require_processor(self, method);
    if (!p || !check_program_index(*p, value, method)) return nullptr;
    PluginCall call(self, method);
    if (!call) return nullptr;
    Processor& processor = *as_plugin(self)->instance->processor();
    // Both lines are diagnostics of the module's output (see diagnostic_printf).
    diagnostic_printf("vst_set_program called, setting to program %d\n", value);
    processor.set_program(value);
    diagnostic_printf("PROGRAM NAME = %s\n", processor.program_name(value).c_str());
    return PyLong_FromLong(0);
}

PyObject* Plugin_program_name(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    IntArg index, category;
    if (!parse<decl::Plugin::program_name>(args, kwds, IntArg::convert, &index, IntArg::convert, &category) ||
        !index.checked() || !category.checked())
        return nullptr;
    Processor* p = require_processor(self, method);
    if (!p || !check_program_index(*p, index.value, method)) return nullptr;
    PluginCall call(self, method);
    if (!call) return nullptr;
    const FormatAnswers* own = own_answers(self);
    if (own && own->program_name) return own->program_name(*as_plugin(self)->instance, index.value, category.value);
    const std::string name = p->program_name(index.value);
    return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
}

// Frames for the plug-in: never past any of the arrays.
VstInt32 frames_within(Py_ssize_t in, Py_ssize_t out, Py_ssize_t out2) {
    return static_cast<VstInt32>(std::min({in, out, out2, static_cast<Py_ssize_t>(INT_MAX)}));
}

// _grabdata through Python-level calls of _collectdata and _process, either of
// which a subclass may have replaced.
PyObject* grabdata_by_name(PyObject* self, PyObject* leng) {
    Ref input = Ref::steal(PyObject_CallMethod(self, "_collectdata", "O", leng));
    if (!input) return nullptr;
    Py_ssize_t n = PyNumber_AsSsize_t(leng, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    Ref out = Ref::steal(new_float_array(n));
    Ref out2 = Ref::steal(out ? new_float_array(n) : nullptr);
    if (!out2) return nullptr;
    Ref done = Ref::steal(PyObject_CallMethod(self, "_process", "OOO", input.get(), out.get(), out2.get()));
    return done ? out.release() : nullptr;
}

// The whole pull of a plug-in whose _collectdata and _process are the
// module's own: the output is written once, and the second output, which
// nobody sees, is never made. A failure of the processing adds the entry of
// _process; the caller adds the one of _grabdata.
PyObject* grab(PyObject* self, Py_ssize_t leng) {
    if (!require_processor(self, plugin_method(self, decl::Plugin::_grabdata::qualname))) return nullptr;
    const Method kProcess = plugin_method(self, decl::Plugin::_process::qualname);
    auto* plugin = as_plugin(self);
    Ref input = Ref::steal(audiobase_collect(&plugin->base, leng));
    Ref out = Ref::steal(input ? new_unfilled_float_array(leng) : nullptr);
    if (!out) return nullptr;
    FloatBuffer in, o;
    // The input chain may have replaced the plug-in meanwhile: asked again.
    if (!in.acquire(input.get(), "inarr", false) || !o.acquire(out.get(), "outarr", true) ||
        !require_processor(self, kProcess))
        return SONDREL_FAIL(kProcess.traceback);
    // The output is new: the plug-in writes straight into it, and what the input
    // did not reach is silence.
    const VstInt32 frames = frames_within(in.size(), o.size(), o.size());
    bool done;
    {
        PluginCall call(self, kProcess);
        if (!call) return SONDREL_FAIL(kProcess.traceback);
        done = pull_process(*plugin->instance, in.data(), o.data(), nullptr, frames, plugin->enabled,
                            Outputs::replace);
    }
    if (!done) {
        PyErr_NoMemory();
        return SONDREL_FAIL(kProcess.traceback);
    }
    if (isolated_failed(self, kProcess)) return nullptr;
    std::memset(o.data() + frames, 0, static_cast<std::size_t>(o.size() - frames) * sizeof(float));
    return out.release();
}

PyObject* Plugin_grabdata(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    PyObject* leng = nullptr;
    if (!parse<decl::Plugin::_grabdata>(args, kwds, &leng)) return nullptr;
    // Checked first, so a failing call does not move the input on.
    if (!require_processor(self, method)) return nullptr;
    // A Python subclass (a heap type) may have replaced _collectdata or _process.
    if (PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_HEAPTYPE)) return grabdata_by_name(self, leng);
    // leng as _collectdata would take it.
    Ref index = Ref::steal(PyNumber_Index(leng));
    Py_ssize_t n = index ? PyLong_AsSsize_t(index.get()) : -1;
    if (n == -1 && PyErr_Occurred()) return SONDREL_FAIL(decl::_audiobase::_collectdata::qualname);
    return grab(self, n);
}

PyObject* Plugin_process(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    PyObject *inarr = nullptr, *outarr = nullptr, *outarr2 = nullptr;
    FloatBuffer in, out, out2;
    if (!parse<decl::Plugin::_process>(args, kwds, &inarr, &outarr, &outarr2) ||
        !in.acquire(inarr, "inarr", false) || !out.acquire(outarr, "outarr", true) ||
        !out2.acquire(outarr2, "outarr2", true) || !require_processor(self, method))
        return nullptr;
    auto* plugin = as_plugin(self);
    bool done;
    {
        PluginCall call(self, method);
        if (!call) return nullptr;
        done = pull_process(*plugin->instance, in.data(), out.data(), out2.data(),
                            frames_within(in.size(), out.size(), out2.size()), plugin->enabled);
    }
    if (!done) return PyErr_NoMemory();
    return new_none();
}

// ---- whole recordings

PyObject* Plugin_process_audio(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ProcessArgs given;
    if (!parse_process_args<decl::Plugin::process>(args, kwds, &given, method.shown())) return nullptr;
    const double tail = given.tail;
    Processor* p = require_processor(self, method);
    if (!p) return nullptr;
    // Held across the Python code that reads the arguments and shows progress.
    const PluginInUse in_use(self);
    if (!render_at_rate(self, method, given.samplerate)) return nullptr;
    const ChannelLayout layout = p->layout();
    const VstInt32 takes = layout.inputs, gives = layout.outputs;
    const double rate = as_plugin(self)->instance->settings().rate();
    RenderRequest request;
    AutomationSchedule automation;
    std::vector<Ref> curves;  // what the schedule reads
    if (!read_render_request(given, takes, rate, method.shown(), "the plug-in", request, [&](Py_ssize_t frames) {
            return parse_automation(self, method, given.automation, frames, p->param_count(), automation, curves);
        }))
        return nullptr;
    PythonControl& control = request.control;
    if (!p->drivable()) {
        PyErr_Format(PyExc_Exception, "%s: the plug-in has no processing the host can call", method.shown());
        return nullptr;
    }
    const Py_ssize_t out_frames = request.out_frames();
    ResultArray out;
    if (!out.make(gives, out_frames)) return nullptr;
    std::vector<std::vector<float>> more;  // the tail rendered until it is silent
    try {
        if (tail < 0.0) more.resize(static_cast<std::size_t>(gives));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    const AutomationSchedule* automated = &automation;
    RenderJob job;
    job.count = 1;
    job.input = request.audio.input();
    job.tail = static_cast<VstInt32>(request.tail_frames);
    job.compensate = given.compensate;
    job.auto_tail = tail < 0.0;
    job.tail_window = given.tail_window;
    job.events = request.events.data();
    job.event_count = request.events.size();
    job.automation = &automated;
    job.step = request.step;
    job.tempo = &given.tempo;
    job.control = control.control();
    job.progress = RenderProgress::through_first;
    RenderOutput sink;
    sink.outputs = out.rows().data();
    sink.outputs_given = out.rows().size();
    sink.out_frames = out_frames;
    sink.grown = tail < 0.0 ? &more : nullptr;
    RenderResult rendered = RenderResult::ok;
    std::size_t at_stage = 0;
    // A failed isolated plug-in is raised for by the guard around the call.
    if (!run_released(self, method, [&](PluginInstance& instance) {
            PluginInstance* alone = &instance;
            job.stages = &alone;
            const IsolatedCallsApart apart;  // an isolated plug-in's calls each have their own limit
            rendered = render(job, sink, &at_stage);
        }))
        return nullptr;
    if (rendered == RenderResult::no_memory) return PyErr_NoMemory();
    if (!control.finish()) return nullptr;
    if (more.empty() || more[0].empty()) return out.finish();
    // The tail joins the rest in one array.
    return frames_joined(gives, out.rows().data(), out_frames, more);
}

// How many frames of the plug-in's latency process() leaves out, read when asked
// (a plug-in that changes it calls audioMasterIOChanged, and may from any call).
PyObject* answer_latency(PyObject* self, Processor& p) {
    const FormatAnswers* own = own_answers(self);
    if (own && own->refresh) own->refresh(*as_plugin(self)->instance);
    return PyLong_FromLongLong(std::max<long long>(p.latency(), 0));
}

PyObject* Plugin_set_samplerate(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    PyObject* rate_obj = nullptr;
    float rate = 0.0f;
    if (!parse<decl::Plugin::set_samplerate>(args, kwds, &rate_obj) ||
        !own_samplerate(rate_obj, false, method, &rate) || !require_processor(self, method) ||
        !run_released(self, method, [&](PluginInstance& instance) { instance.set_samplerate(rate); }))
        return nullptr;
    return new_none();
}

PyObject* Plugin_set_block_size(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    PyObject* n_obj = nullptr;
    VstInt32 n = 0;
    if (!parse<decl::Plugin::set_block_size>(args, kwds, &n_obj) || !own_block_size(n_obj, false, method, &n) ||
        !require_processor(self, method) ||
        !run_released(self, method, [&](PluginInstance& instance) { instance.set_block_size(n); }))
        return nullptr;
    return new_none();
}

// Plugin's entries, by declaration (plugin.pyi), all inside the isolation
// guard (plugin_isolated.h), each named as the object's class shows it
// (plugin_method). A method that names itself in its messages
// ("VstPlugin.set_param: no plug-in loaded") takes its Method last.
#define PLUGIN_DEF(name, fn) \
    SONDREL_DEF_NAMED(::sondrel::IsolationGuard, decl::Plugin::name, fn, ::sondrel::plugin_method)

PyMethodDef plugin_methods[] = {
    PLUGIN_DEF(name, Plugin_name),
    PLUGIN_DEF(is_synth, ask<answer_is_synth>),
    PLUGIN_DEF(send_midi, Plugin_send_midi),
    PLUGIN_DEF(set_program, Plugin_set_program),
    PLUGIN_DEF(set_enable, Plugin_set_enable),
    PLUGIN_DEF(get_enable, Plugin_get_enable),
    PLUGIN_DEF(set_param, Plugin_set_param),
    PLUGIN_DEF(get_param, Plugin_get_param),
    PLUGIN_DEF(program_name, Plugin_program_name),
    PLUGIN_DEF(param_name, Plugin_param_name),
    PLUGIN_DEF(param_properties_isswitch, Plugin_param_properties_isswitch),
    PLUGIN_DEF(param_label, Plugin_param_label),
    PLUGIN_DEF(param_display, Plugin_param_display),
    PLUGIN_DEF(param_value, Plugin_param_value),
    PLUGIN_DEF(set_param_value, Plugin_set_param_value),
    PLUGIN_DEF(params, Plugin_params),
    PLUGIN_DEF(set_param_text, Plugin_set_param_text),
    PLUGIN_DEF(num_programs, ask<answer_num_programs>),
    PLUGIN_DEF(num_params, ask<answer_num_params>),
    PLUGIN_DEF(num_inputs, ask<answer_num_inputs>),
    PLUGIN_DEF(num_outputs, ask<answer_num_outputs>),
    PLUGIN_DEF(_grabdata, Plugin_grabdata),
    PLUGIN_DEF(_process, Plugin_process),
    PLUGIN_DEF(process, Plugin_process_audio),
    PLUGIN_DEF(set_tempo, Plugin_set_tempo),
    PLUGIN_DEF(latency, ask<answer_latency>),
    PLUGIN_DEF(set_samplerate, Plugin_set_samplerate),
    PLUGIN_DEF(set_block_size, Plugin_set_block_size),
    PLUGIN_DEF(reset, Plugin_reset),
    PLUGIN_DEF(get_state, Plugin_get_state),
    PLUGIN_DEF(set_state, Plugin_set_state),
    PLUGIN_DEF(reduce, Plugin_reduce),
    PLUGIN_DEF(info, Plugin_info),
    PLUGIN_DEF(program, Plugin_program),
    PLUGIN_DEF(_param_index, Plugin_param_index),
    // Listed beside their slots for their signatures and docs; calling only
    // forwards to process(), which has the guard.
    coexisting(PyMethodDef SONDREL_DEF_NAMED(::sondrel::Unguarded, decl::Plugin::call, Plugin_call,
                                             ::sondrel::plugin_method)),
    coexisting(PyMethodDef PLUGIN_DEF(repr, Plugin_repr)),
    SONDREL_METHODS_END,
};

// Run by the interpreter's atexit, ahead of its finalization and of the
// libraries' own destructors: every plug-in still open is closed while its
// library is whole. One kept by a script works until then.
PyObject* close_plugins_at_exit(PyObject*, PyObject*) {
    // Without the interpreter lock: a render on another thread may be between
    // pieces, waiting for it to show its progress, while it holds its plug-in.
    without_interpreter_lock(close_live_plugins);
    return new_none();
}

PyMethodDef close_plugins_def = {"_close_plugins_at_exit", close_plugins_at_exit, METH_NOARGS, nullptr};

}  // namespace

AEffect* plugin_proxy(PyObject* self) { return as_plugin(self)->proxy; }

// A failed isolated plug-in is forgotten by the last of its users: one still
// inside a call of it, waiting for it or holding its instance on another
// thread holds the instance too, and meets the failure itself when its call
// ends (every call of a failed plug-in answers at once).
void drop_failed_plugin(PyObject* self) {
    if (as_plugin(self)->users == 0) release_plugin(self);
}

PyObject* plugin_native_grabdata(PyObject* self, Py_ssize_t leng) {
    PyObject* out = grab(self, leng);
    return out ? out : SONDREL_FAIL(plugin_method(self, decl::Plugin::_grabdata::qualname).traceback);
}

bool close_plugins_at_exit_register() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref hook = Ref::steal(PyCFunction_New(&close_plugins_def, nullptr));
    if (!atexit || !hook) return false;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return static_cast<bool>(done);
}

void plugin_dealloc(PyObject* o) { dealloc<plugin_clear, release_plugin>(o); }

namespace {

PyTypeObject make_plugin_type() {
    PyTypeObject t = make_class_with(
        "sondrel.Plugin", sizeof(PluginObject), decl::Plugin::init::doc, &AudioBaseType,
        {plugin_tp_new, SONDREL_INIT(decl::Plugin::init, plugin_init), plugin_traverse, plugin_methods},
        plugin_clear, plugin_dealloc);
    set_plugin_python_slots(&t);
    return t;
}

}  // namespace

PyTypeObject PluginType = make_plugin_type();

}  // namespace sondrel
