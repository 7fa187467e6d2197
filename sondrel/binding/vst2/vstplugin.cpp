// VstPlugin: a VST 2 plug-in, a Plugin (binding/host/plugin.cpp) loaded from
// its shared-library file: the constructor and load_plugin, and what only VST 2
// tells (its version, its MIDI abilities, program categories, product string);
// its .fxp and .fxb presets are in vstplugin_presets.cpp.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/chain/audiobase.h"
#include "binding/core/registry.h"
#include "binding/host/plugin_args.h"
#include "binding/host/plugin_errors.h"
#include "binding/host/plugin_isolated.h"
#include "binding/host/plugin_object.h"
#include "binding/vst2/vstplugin_decl.h"
#include "binding/vst2/vstplugin_presets.h"
#include "native/formats/vst2/isolated_proxy.h"
#include "native/formats/vst2/vst2_processor.h"

namespace sondrel {
namespace {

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

// The loader's message, with the platform's own reason where it gave one.
PyObject* load_error_text(const char* error, const std::string& detail) {
    if (detail.empty()) return PyUnicode_FromString(error);
    Ref why = Ref::steal(PyUnicode_DecodeUTF8(detail.data(), static_cast<Py_ssize_t>(detail.size()), "replace"));
    return why ? PyUnicode_FromFormat("%s: %U", error, why.get()) : nullptr;
}

constexpr Method kInit{decl::VstPlugin::init::qualname};

// ---- what VST 2 answers its own way, as its users have always read it

// The texts exactly as the plug-in wrote them, padding kept.
PyObject* vst2_param_text(const PluginInstance& instance, int which, std::int32_t index) {
    static constexpr VstInt32 kOpcodes[] = {effGetParamName, effGetParamLabel, effGetParamDisplay};
    VstText text;
    vst_get_text(vst2_effect(instance), kOpcodes[which], index, 0, text);
    return text_from_buffer(text, sizeof text);
}
PyObject* vst2_is_synth(const PluginInstance& instance) {
    return yes_no(vst2_effect(instance)->flags & effFlagsIsSynth);
}
PyObject* vst2_isswitch(const PluginInstance& instance, std::int32_t index) {
    // maxInteger stays -2 when the plug-in answers without filling the record in.
    VstParameterProperties props{};
    props.maxInteger = -2;
    if (!vst_dispatch(vst2_effect(instance), effGetParameterProperties, index, 0, &props))
        return PyLong_FromLong(-1);
    return PyLong_FromLong(props.maxInteger);
}
PyObject* vst2_program_name(const PluginInstance& instance, std::int32_t index, std::int32_t category) {
    VstText text;
    vst_get_text(vst2_effect(instance), effGetProgramNameIndexed, index, category, text);
    return text_from_buffer(text, sizeof text);
}
// A chunk may keep the values less exactly than the plug-in holds them (amsynth's is text).
bool vst2_state_holds_values(const PluginInstance& instance) {
    return !(vst2_effect(instance)->flags & effFlagsProgramChunks);
}
// An isolated plug-in's record is mirrored after each call: one brings it up to date.
void vst2_refresh(const PluginInstance& instance) {
    AEffect* e = vst2_effect(instance);
    if (isolated_is_proxy(e)) vst_dispatch(e, effGetVstVersion);
}
constexpr FormatAnswers kVst2Answers{vst2_param_text,   vst2_is_synth,           vst2_isswitch,
                                     vst2_program_name, vst2_state_holds_values, vst2_refresh};

// The plug-in's file loaded again with the instance's settings, isolated as it was.
std::unique_ptr<PluginInstance> vst2_load_again(PyObject* self, Method method) {
    PluginObject* plugin = as_plugin(self);
    Ref path;
    if (!path_to_bytes(plugin->dll, path)) return nullptr;
    const Settings& was = plugin->instance->settings();
    std::unique_ptr<VstSettings> settings = new_plugin_settings(was.samplerate.load(), was.blocksize.load());
    if (!settings) return nullptr;
    const char* error = nullptr;
    std::string detail, failure;
    std::unique_ptr<PluginInstance> fresh = load_instance(PyBytes_AS_STRING(path.get()), plugin->isolated,
                                                          plugin->limits, std::move(settings), &error, &detail,
                                                          &failure);
    if (!fresh && error)
        PyErr_Format(PyExc_Exception, "%s: the plug-in could not be loaded again (%s)", method.shown(), error);
    return fresh;
}

const PluginFormat kVst2Format{"VstPlugin", load_vst_plugin, vst2_load_again, &kVst2Answers};

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) { return plugin_new(type, &kVst2Format); }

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

// ---- questions without arguments

// ask() with the plug-in's AEffect: every VstPlugin's processor is VST 2's.
typedef PyObject* (*EffectAnswer)(AEffect*);
template <EffectAnswer answer>
PyObject* answer_effect(PyObject*, Processor& p) {
    return answer(static_cast<Vst2Processor&>(p).effect());
}

PyObject* answer_is_vst2(AEffect* e) { return yes_no(vst_dispatch(e, effGetVstVersion) >= 2); }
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

// VstPlugin's own entries, by declaration (vstplugin.pyi); the rest are
// Plugin's. All inside the isolation guard (plugin_isolated.h).
#define VSTPLUGIN_DEF(name, fn) SONDREL_DEF_IN(::sondrel::IsolationGuard, decl::VstPlugin::name, fn)

PyMethodDef obj_methods[] = {
    VSTPLUGIN_DEF(is_vst2, ask<answer_effect<answer_is_vst2>>),
    VSTPLUGIN_DEF(can_receive_midi, ask<answer_effect<answer_receive_midi>>),
    VSTPLUGIN_DEF(can_send_midi, ask<answer_effect<answer_send_midi>>),
    VSTPLUGIN_DEF(num_categories, ask<answer_effect<answer_num_categories>>),
    VSTPLUGIN_DEF(can_midi_program_names, ask<answer_effect<answer_program_names>>),
    VSTPLUGIN_DEF(product_string, ask<answer_effect<answer_product_string>>),
    VSTPLUGIN_DEF(save_preset, VstPlugin_save_preset),
    VSTPLUGIN_DEF(load_preset, VstPlugin_load_preset),
    SONDREL_METHODS_END,
};

}  // namespace

// load_plugin of a VST 2 file, and the format's loader for a pickle read:
// load_plugin(path, **keywords) with the keywords of VstPlugin.
PyObject* load_vst_plugin(PyObject* path_obj, PyObject* keywords) {
    Ref path = Ref::borrow(path_obj);
    Ref dll = Ref::steal(PyTuple_Pack(1, path.get()));
    Ref plugin = Ref::steal(dll ? VstPluginType.tp_new(&VstPluginType, dll.get(), nullptr) : nullptr);
    if (!plugin) return nullptr;
    PluginObject* self = as_plugin(plugin.get());
    // Refused arguments raise their own errors; a load that failed (nothing loaded,
    // or an isolated plug-in's process failing) leaves its reason in load_error.
    if (load_into(plugin.get(), dll.get(), keywords, false) < 0 &&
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

const bool kNativeSource = register_native_source(&VstPluginType, plugin_native_grabdata);

PyTypeObject make_vstplugin_type() {
    return make_class_with("sondrel.VstPlugin", sizeof(PluginObject), decl::VstPlugin::init::doc, &PluginType,
                           {obj_new, SONDREL_INIT(decl::VstPlugin::init, obj_init), plugin_traverse, obj_methods},
                           plugin_clear, plugin_dealloc);
}

}  // namespace

PyTypeObject VstPluginType = make_vstplugin_type();

}  // namespace sondrel
