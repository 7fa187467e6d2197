// VstPlugin: a loaded VST 2 plug-in as a Python object, its queries, parameters,
// programs and notes, its place in the pull chain (_grabdata, _process) and whole
// recordings (process); its state, presets and reset are in vstplugin_state.cpp.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/chain/audiobase.h"
#include "binding/chain/audiobase_decl.h"
#include "binding/host/plugin_args.h"
#include "binding/host/plugin_errors.h"
#include "binding/host/audio_args.h"
#include "binding/host/automation_args.h"
#include "binding/host/midi_args.h"
#include "binding/host/process_args.h"
#include "binding/host/render_request.h"
#include "binding/host/python_control.h"
#include "binding/host/tempo_args.h"
#include "native/base/native_print.h"
#include "native/formats/vst2/vst2_processor.h"
#include "binding/host/vstplugin_decl.h"
#include "binding/host/vstplugin_object.h"
#include "binding/host/vstplugin_isolated.h"
#include "binding/host/vstplugin_params.h"
#include "binding/host/vstplugin_pickle.h"
#include "binding/host/vstplugin_python.h"
#include "binding/host/vstplugin_state.h"
#include "binding/host/vstplugin_tempo.h"
#include "native/host/render.h"
#include "binding/core/registry.h"

namespace sondrel {

thread_local const PluginCall* PluginCall::t_innermost = nullptr;

// The instance's plug-in, or Exception "VstPlugin.<method>: no plug-in loaded",
// followed by why in brackets when a construction failed to load one.
AEffect* require_effect(PyObject* self, Method method) {
    auto* plugin = as_plugin(self);
    // A closed instance (at exit) has none either.
    if (AEffect* e = plugin->instance ? vst2_effect(*plugin->instance) : nullptr) return e;
    if (plugin->load_error != Py_None)
        PyErr_Format(PyExc_Exception, "%s: no plug-in loaded (%U)", method.shown(), plugin->load_error);
    else
        PyErr_Format(PyExc_Exception, "%s: no plug-in loaded", method.shown());
    return nullptr;
}

namespace {

// The loader's message, with the platform's own reason where it gave one.
PyObject* load_error_text(const char* error, const std::string& detail) {
    if (detail.empty()) return PyUnicode_FromString(error);
    Ref why = Ref::steal(PyUnicode_DecodeUTF8(detail.data(), static_cast<Py_ssize_t>(detail.size()), "replace"));
    return why ? PyUnicode_FromFormat("%s: %U", error, why.get()) : nullptr;
}

PyObject* yes_no(bool b) { return PyLong_FromLong(b ? 1 : 0); }

constexpr Method kInit{decl::VstPlugin::init::qualname};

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
        self->isolated = 0;
        self->limits = IsolatedLimits{};
    }
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace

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

// Loads the plug-in at cpath with the instance's settings, in a host process of
// its own when isolated. Null with *error set when the loader refused it, or
// with an exception raised (error null, *failure saying why) when the process
// failed, or (both null) when memory ran out or Ctrl-C ended the load.
std::unique_ptr<PluginInstance> load_instance(const char* cpath, bool isolated, const IsolatedLimits& limits,
                                              std::unique_ptr<VstSettings> settings, const char** error,
                                              std::string* detail, std::string* failure) {
    VstInt32 told = 0;
    *error = nullptr;
    AEffect* effect = nullptr;
    if (isolated) {
        effect = isolated_load(cpath, limits, error, &told, detail, failure, settings.get());
    } else {
        // Without the interpreter lock, as an isolated load: other threads run
        // while the library initialises and the plug-in's entry point runs.
        without_interpreter_lock([&] { effect = vst_plugin(cpath, error, &told, detail, settings.get()); });
    }
    if (!effect) return nullptr;
    std::unique_ptr<PluginInstance> instance = vst2_instance(effect, told, std::move(settings));
    if (!instance) {
        isolated_release(effect);
        PyErr_NoMemory();
    } else if (!isolated && PyErr_CheckSignals() != 0) {
        instance.reset();  // Ctrl-C while it loaded: closed, and its KeyboardInterrupt raised
    }
    return instance;
}

namespace {

// The constructor's work; report: print the loader's message when nothing loaded,
// as the constructor does (load_plugin raises it instead).
int load_into(PyObject* o, PyObject* args, PyObject* kwds, bool report) {
    PyObject* dll = Py_None;
    int isolated = 0;
    PyObject *timeout = nullptr, *process_timeout = nullptr, *rate_obj = nullptr, *block_obj = nullptr,
             *memory_obj = nullptr;
    IsolatedLimits limits;
    Ref path;
    float rate = 0.0f;
    VstInt32 block = 0;
    if (!parse<decl::VstPlugin::init>(args, kwds, &dll, &isolated, &timeout, &process_timeout, &rate_obj,
                                      &block_obj, &memory_obj) ||
        !isolated_limits(timeout, process_timeout, memory_obj, isolated, &limits) ||
        !own_samplerate(rate_obj, true, kInit, &rate) || !own_block_size(block_obj, true, kInit, &block) ||
        !path_to_bytes(dll, path))
        return -1;
    std::unique_ptr<VstSettings> settings = new_plugin_settings(rate, block);
    if (!settings) return -1;
    auto* self = as_plugin(o);
    if (self->users > 0) {
        in_use_elsewhere(kInit);
        return -1;
    }
    const char* error = nullptr;
    std::string detail;
    const char* cpath = PyBytes_AS_STRING(path.get());
    Ref load_error = none();
    std::string failure;
    std::unique_ptr<PluginInstance> instance = load_instance(cpath, isolated, limits, std::move(settings), &error,
                                                             &detail, &failure);
    const bool loaded = static_cast<bool>(instance);
    if (!loaded && !error && failure.empty()) return -1;  // out of memory
    // A load lets other threads run: one may have begun a call of the earlier plug-in meanwhile.
    // cppcheck-suppress knownConditionTrueFalse ; other threads change users while the load runs
    if (self->users > 0) {
        discard_instance(std::move(instance), isolated);
        // A KeyboardInterrupt that ended the load goes first.
        if (!PyErr_Occurred()) in_use_elsewhere(kInit);
        return -1;
    }
    if (error) {
        // Part of the module's output, which scripts and tests read: not a debugging leftover.
        if (report) diagnostic_printf("After calling vst_plugin dll=%s err=%s\n", cpath, error);
        load_error = Ref::steal(load_error_text(error, detail));
        if (!load_error) return -1;
    }
    const bool failed = !loaded && !error;  // an isolated plug-in's process failed: its exception is raised
    {
        std::optional<KeptError> kept;
        if (failed) {
            kept.emplace();
            load_error = Ref::steal(
                PyUnicode_DecodeUTF8(failure.data(), static_cast<Py_ssize_t>(failure.size()), "replace"));
            if (!load_error) load_error = none();
        }
        // A further construction replaces the instance; the earlier plug-in is closed
        // (its library stays loaded).
        release_plugin(o);
        self->proxy = isolated && loaded ? vst2_effect(*instance) : nullptr;
        self->instance = instance.release();
        self->isolated = isolated;
        self->limits = limits;
        set_field(self->load_error, std::move(load_error));
        set_field(self->dll, Ref::borrow(dll));
        self->enabled = 1;
    }
    return failed ? -1 : 0;
}

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) { return load_into(o, args, kwds, true); }

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = as_plugin(o);
    Py_VISIT(self->dll);
    return audiobase_traverse(&self->base, visit, arg);
}

int obj_clear(PyObject* o) {
    auto* self = as_plugin(o);
    set_field(self->dll, none());
    set_field(self->load_error, none());
    return audiobase_clear(&self->base);
}

// ---- questions without arguments

typedef PyObject* (*Answer)(AEffect*);

template <Answer answer>
PyObject* ask(PyObject* self, Method method) {
    AEffect* e = require_effect(self, method);
    if (!e) return nullptr;
    PluginCall call(self, method);
    return call ? answer(e) : nullptr;
}

PyObject* answer_is_vst2(AEffect* e) { return yes_no(vst_dispatch(e, effGetVstVersion) >= 2); }
PyObject* answer_is_synth(AEffect* e) { return yes_no(e->flags & effFlagsIsSynth); }
PyObject* answer_receive_midi(AEffect* e) { return yes_no(vst_can_do(e, "receiveVstMidiEvent")); }
PyObject* answer_send_midi(AEffect* e) { return yes_no(vst_can_do(e, "sendVstMidiEvent")); }
PyObject* answer_program_names(AEffect* e) { return yes_no(vst_can_do(e, "midiProgramNames")); }
PyObject* answer_num_categories(AEffect* e) {
    return PyLong_FromSsize_t(vst_dispatch(e, effGetNumProgramCategories));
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

// ---- the rest, one function each

PyObject* VstPlugin_name(PyObject* self) { return Ref::borrow(as_plugin(self)->dll).release(); }

PyObject* VstPlugin_get_enable(PyObject* self) { return PyLong_FromLong(as_plugin(self)->enabled); }

PyObject* VstPlugin_set_enable(PyObject* self, PyObject* args, PyObject* kwds) {
    IntArg enable;
    if (!parse<decl::VstPlugin::set_enable>(args, kwds, IntArg::convert, &enable) || !enable.checked())
        return nullptr;
    as_plugin(self)->enabled = enable.value;
    return new_none();
}

PyObject* VstPlugin_send_midi(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    int chan = 0, pitch = 0, veloff = 0;
    long dur = 0;
    if (!parse<decl::VstPlugin::send_midi>(args, kwds, &chan, &pitch, &dur, &veloff) ||
        !check_midi_note(chan, pitch, dur, veloff, method) || !require_effect(self, method))
        return nullptr;
    PluginCall call(self, method);
    if (!call) return nullptr;
    send_midi(*as_plugin(self)->instance, chan, pitch, static_cast<VstInt32>(dur), veloff);
    return PyLong_FromLong(0);
}

PyObject* VstPlugin_set_program(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    int value = 0;
    if (!parse<decl::VstPlugin::set_program>(args, kwds, &value)) return nullptr;
    AEffect* e = require_effect(self, method);
    if (!e || !check_program_index(e, value, method)) return nullptr;
    PluginCall call(self, method);
    if (!call) return nullptr;
    Processor& processor = *as_plugin(self)->instance->processor();
    // Both lines are diagnostics of the module's output (see diagnostic_printf).
    diagnostic_printf("vst_set_program called, setting to program %d\n", value);
    processor.set_program(value);
    diagnostic_printf("PROGRAM NAME = %s\n", processor.program_name(value).c_str());
    return PyLong_FromLong(0);
}

PyObject* VstPlugin_program_name(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    IntArg index, category;
    if (!parse<decl::VstPlugin::program_name>(args, kwds, IntArg::convert, &index, IntArg::convert, &category) ||
        !index.checked() || !category.checked())
        return nullptr;
    AEffect* e = require_effect(self, method);
    if (!e || !check_program_index(e, index.value, method)) return nullptr;
    PluginCall call(self, method);
    if (!call) return nullptr;
    VstText text;
    vst_get_text(e, effGetProgramNameIndexed, index.value, category.value, text);
    return text_from_buffer(text, sizeof text);
}

constexpr Method kProcess{decl::VstPlugin::_process::qualname};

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

// The whole pull of a VstPlugin whose _collectdata and _process are the
// module's own: the output is written once, and the second output, which
// nobody sees, is never made. A failure of the processing adds the entry of
// _process; the caller adds the one of _grabdata.
PyObject* grab(PyObject* self, Py_ssize_t leng) {
    if (!require_effect(self, Method{decl::VstPlugin::_grabdata::qualname})) return nullptr;
    auto* plugin = as_plugin(self);
    Ref input = Ref::steal(audiobase_collect(&plugin->base, leng));
    Ref out = Ref::steal(input ? new_unfilled_float_array(leng) : nullptr);
    if (!out) return nullptr;
    FloatBuffer in, o;
    // The input chain may have replaced the plug-in meanwhile: asked again.
    if (!in.acquire(input.get(), "inarr", false) || !o.acquire(out.get(), "outarr", true) ||
        !require_effect(self, kProcess))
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

PyObject* VstPlugin_grabdata(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* leng = nullptr;
    if (!parse<decl::VstPlugin::_grabdata>(args, kwds, &leng)) return nullptr;
    // Checked first, so a failing call does not move the input on.
    if (!require_effect(self, Method{decl::VstPlugin::_grabdata::qualname})) return nullptr;
    if (Py_TYPE(self) != &VstPluginType) return grabdata_by_name(self, leng);
    // leng as _collectdata would take it.
    Ref index = Ref::steal(PyNumber_Index(leng));
    Py_ssize_t n = index ? PyLong_AsSsize_t(index.get()) : -1;
    if (n == -1 && PyErr_Occurred()) return SONDREL_FAIL(decl::_audiobase::_collectdata::qualname);
    return grab(self, n);
}

PyObject* VstPlugin_process(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    PyObject *inarr = nullptr, *outarr = nullptr, *outarr2 = nullptr;
    FloatBuffer in, out, out2;
    if (!parse<decl::VstPlugin::_process>(args, kwds, &inarr, &outarr, &outarr2) ||
        !in.acquire(inarr, "inarr", false) || !out.acquire(outarr, "outarr", true) ||
        !out2.acquire(outarr2, "outarr2", true) || !require_effect(self, method))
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

PyObject* VstPlugin_process_audio(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ProcessArgs given;
    if (!parse_process_args<decl::VstPlugin::process>(args, kwds, &given, method.shown())) return nullptr;
    const double tail = given.tail;
    AEffect* e = require_effect(self, method);
    if (!e) return nullptr;
    // Held across the Python code that reads the arguments and shows progress.
    const PluginInUse in_use(self);
    if (!render_at_rate(self, method, given.samplerate)) return nullptr;
    const VstInt32 takes = vst_channels(e->numInputs), gives = vst_channels(e->numOutputs);
    const double rate = as_plugin(self)->instance->settings().rate();
    RenderRequest request;
    AutomationSchedule automation;
    std::vector<Ref> curves;  // what the schedule reads
    if (!read_render_request(given, takes, rate, method.shown(), "the plug-in", request, [&](Py_ssize_t frames) {
            return parse_automation(self, method, given.automation, frames, e->numParams, automation, curves);
        }))
        return nullptr;
    PythonControl& control = request.control;
    if (!vst_drivable(e)) {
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
PyObject* answer_latency(AEffect* e) {
    // An isolated plug-in's record is mirrored after each call: one brings it up to date.
    if (isolated_is_proxy(e)) vst_dispatch(e, effGetVstVersion);
    return PyLong_FromLong(std::max<VstInt32>(e->initialDelay, 0));
}

PyObject* VstPlugin_set_samplerate(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    PyObject* rate_obj = nullptr;
    float rate = 0.0f;
    if (!parse<decl::VstPlugin::set_samplerate>(args, kwds, &rate_obj) ||
        !own_samplerate(rate_obj, false, method, &rate) || !require_effect(self, method) ||
        !run_released(self, method, [&](PluginInstance& instance) { instance.set_samplerate(rate); }))
        return nullptr;
    return new_none();
}

PyObject* VstPlugin_set_block_size(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    PyObject* n_obj = nullptr;
    VstInt32 n = 0;
    if (!parse<decl::VstPlugin::set_block_size>(args, kwds, &n_obj) || !own_block_size(n_obj, false, method, &n) ||
        !require_effect(self, method) ||
        !run_released(self, method, [&](PluginInstance& instance) { instance.set_block_size(n); }))
        return nullptr;
    return new_none();
}

// VstPlugin's entries, by declaration (vstplugin.pyi), all inside the isolation
// guard (vstplugin_isolated.h). A method that names itself in its messages
// ("VstPlugin.set_param: no plug-in loaded") takes its Method last.
#define VSTPLUGIN_DEF(name, fn) SONDREL_DEF_IN(::sondrel::IsolationGuard, decl::VstPlugin::name, fn)

PyMethodDef obj_methods[] = {
    VSTPLUGIN_DEF(name, VstPlugin_name),
    VSTPLUGIN_DEF(is_vst2, ask<answer_is_vst2>),
    VSTPLUGIN_DEF(is_synth, ask<answer_is_synth>),
    VSTPLUGIN_DEF(can_receive_midi, ask<answer_receive_midi>),
    VSTPLUGIN_DEF(can_send_midi, ask<answer_send_midi>),
    VSTPLUGIN_DEF(num_categories, ask<answer_num_categories>),
    VSTPLUGIN_DEF(can_midi_program_names, ask<answer_program_names>),
    VSTPLUGIN_DEF(send_midi, VstPlugin_send_midi),
    VSTPLUGIN_DEF(set_program, VstPlugin_set_program),
    VSTPLUGIN_DEF(set_enable, VstPlugin_set_enable),
    VSTPLUGIN_DEF(get_enable, VstPlugin_get_enable),
    VSTPLUGIN_DEF(set_param, VstPlugin_set_param),
    VSTPLUGIN_DEF(get_param, VstPlugin_get_param),
    VSTPLUGIN_DEF(program_name, VstPlugin_program_name),
    VSTPLUGIN_DEF(param_name, VstPlugin_param_name),
    VSTPLUGIN_DEF(param_properties_isswitch, VstPlugin_param_properties_isswitch),
    VSTPLUGIN_DEF(param_label, VstPlugin_param_label),
    VSTPLUGIN_DEF(param_display, VstPlugin_param_display),
    VSTPLUGIN_DEF(params, VstPlugin_params),
    VSTPLUGIN_DEF(set_param_text, VstPlugin_set_param_text),
    VSTPLUGIN_DEF(product_string, ask<answer_product_string>),
    VSTPLUGIN_DEF(num_programs, ask<answer_num_programs>),
    VSTPLUGIN_DEF(num_params, ask<answer_num_params>),
    VSTPLUGIN_DEF(num_inputs, ask<answer_num_inputs>),
    VSTPLUGIN_DEF(num_outputs, ask<answer_num_outputs>),
    VSTPLUGIN_DEF(_grabdata, VstPlugin_grabdata),
    VSTPLUGIN_DEF(_process, VstPlugin_process),
    VSTPLUGIN_DEF(process, VstPlugin_process_audio),
    VSTPLUGIN_DEF(set_tempo, VstPlugin_set_tempo),
    VSTPLUGIN_DEF(latency, ask<answer_latency>),
    VSTPLUGIN_DEF(set_samplerate, VstPlugin_set_samplerate),
    VSTPLUGIN_DEF(set_block_size, VstPlugin_set_block_size),
    VSTPLUGIN_DEF(reset, VstPlugin_reset),
    VSTPLUGIN_DEF(get_state, VstPlugin_get_state),
    VSTPLUGIN_DEF(set_state, VstPlugin_set_state),
    VSTPLUGIN_DEF(save_preset, VstPlugin_save_preset),
    VSTPLUGIN_DEF(load_preset, VstPlugin_load_preset),
    VSTPLUGIN_DEF(reduce, VstPlugin_reduce),
    VSTPLUGIN_DEF(info, VstPlugin_info),
    VSTPLUGIN_DEF(program, VstPlugin_program),
    VSTPLUGIN_DEF(_param_index, VstPlugin_param_index),
    // Listed beside their slots for their signatures and docs; calling only
    // forwards to process(), which has the guard.
    coexisting(PyMethodDef SONDREL_DEF(decl::VstPlugin::call, VstPlugin_call)),
    coexisting(PyMethodDef VSTPLUGIN_DEF(repr, VstPlugin_repr)),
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

PyObject* load_plugin(PyObject*, PyObject* args, PyObject* kwds) {
    // The path, by position or by name; the other keywords are VstPlugin's, parsed there.
    Ref keywords = Ref::steal(kwds ? PyDict_Copy(kwds) : PyDict_New());
    if (!keywords) return nullptr;
    PyObject* named = PyDict_GetItemString(keywords.get(), "path");  // borrowed
    const Py_ssize_t given = PyTuple_GET_SIZE(args) + (named ? 1 : 0);
    if (given != 1) {
        PyErr_Format(PyExc_TypeError, "load_plugin() takes one path (%zd given)", given);
        return nullptr;
    }
    Ref path = Ref::borrow(named ? named : PyTuple_GET_ITEM(args, 0));
    if (named && PyDict_DelItemString(keywords.get(), "path") < 0) return nullptr;
    Ref dll = Ref::steal(PyTuple_Pack(1, path.get()));
    Ref plugin = Ref::steal(dll ? VstPluginType.tp_new(&VstPluginType, dll.get(), nullptr) : nullptr);
    if (!plugin) return nullptr;
    VstPluginObject* self = as_plugin(plugin.get());
    // Refused arguments raise their own errors; a load that failed (nothing loaded,
    // or an isolated plug-in's process failing) leaves its reason in load_error.
    if (load_into(plugin.get(), dll.get(), keywords.get(), false) < 0 &&
        (self->load_error == Py_None || !PyErr_ExceptionMatches(PyExc_Exception)))
        return nullptr;  // and a KeyboardInterrupt that ended the load stays one
    if (self->instance) return plugin.release();
    PyErr_Clear();
    Ref shown = Ref::steal(PyObject_Str(path.get()));
    if (!shown) return nullptr;
    PyErr_Format(g_plugin_load_error, "load_plugin: %U: %U", shown.get(), self->load_error);
    return nullptr;
}

namespace {

// The native request of a pull, which adds the traceback entry itself.
PyObject* native_grabdata(PyObject* self, Py_ssize_t leng) {
    PyObject* out = grab(self, leng);
    return out ? out : SONDREL_FAIL(decl::VstPlugin::_grabdata::qualname);
}
const bool kNativeSource = register_native_source(&VstPluginType, native_grabdata);

}  // namespace

bool close_plugins_at_exit_register() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref hook = Ref::steal(PyCFunction_New(&close_plugins_def, nullptr));
    if (!atexit || !hook) return false;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return static_cast<bool>(done);
}

namespace {

PyTypeObject make_vstplugin_type() {
    PyTypeObject t = make_class<obj_clear, release_plugin>(
        "sondrel.VstPlugin", sizeof(VstPluginObject), decl::VstPlugin::init::doc, &AudioBaseType,
        {obj_new, SONDREL_INIT(decl::VstPlugin::init, obj_init), obj_traverse, obj_methods});
    set_vstplugin_python_slots(&t);
    return t;
}

}  // namespace

PyTypeObject VstPluginType = make_vstplugin_type();

}  // namespace sondrel
