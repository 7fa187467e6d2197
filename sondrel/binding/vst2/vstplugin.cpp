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
#include "native/formats/vst2/vst2_processor.h"

namespace sondrel {
namespace {

// The loader's message, with the platform's own reason where it gave one.
PyObject* load_error_text(const char* error, const std::string& detail) {
    if (detail.empty()) return PyUnicode_FromString(error);
    Ref why = Ref::steal(PyUnicode_DecodeUTF8(detail.data(), static_cast<Py_ssize_t>(detail.size()), "replace"));
    return why ? PyUnicode_FromFormat("%s: %U", error, why.get()) : nullptr;
}

constexpr Method kInit{decl::VstPlugin::init::qualname};

PyObject* load_vst_plugin(PyObject* path, PyObject* keywords);
const PluginFormat kVst2Format{"VstPlugin", load_vst_plugin};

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
    VSTPLUGIN_DEF(is_vst2, ask<answer_is_vst2>),
    VSTPLUGIN_DEF(can_receive_midi, ask<answer_receive_midi>),
    VSTPLUGIN_DEF(can_send_midi, ask<answer_send_midi>),
    VSTPLUGIN_DEF(num_categories, ask<answer_num_categories>),
    VSTPLUGIN_DEF(can_midi_program_names, ask<answer_program_names>),
    VSTPLUGIN_DEF(product_string, ask<answer_product_string>),
    VSTPLUGIN_DEF(save_preset, VstPlugin_save_preset),
    VSTPLUGIN_DEF(load_preset, VstPlugin_load_preset),
    SONDREL_METHODS_END,
};

}  // namespace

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
    PluginObject* self = as_plugin(plugin.get());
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

// The format's loader, for a pickle read: load_plugin(path, **keywords).
PyObject* load_vst_plugin(PyObject* path, PyObject* keywords) {
    Ref args = Ref::steal(PyTuple_Pack(1, path));
    return args ? load_plugin(nullptr, args.get(), keywords) : nullptr;
}

const bool kNativeSource = register_native_source(&VstPluginType, plugin_native_grabdata);

PyTypeObject make_vstplugin_type() {
    return make_class_with("sondrel.VstPlugin", sizeof(PluginObject), decl::VstPlugin::init::doc, &PluginType,
                           {obj_new, SONDREL_INIT(decl::VstPlugin::init, obj_init), plugin_traverse, obj_methods},
                           plugin_clear, plugin_dealloc);
}

}  // namespace

PyTypeObject VstPluginType = make_vstplugin_type();

}  // namespace sondrel
