// Vst3Plugin: a VST3 plug-in, a Plugin (binding/host/plugin.cpp) loaded from
// its bundle, of the class chosen by name or class id where the bundle has
// several. Everything else is Plugin's, through the plug-in's Processor.
#include <memory>
#include <string>
#include <utility>

#include "binding/chain/audiobase.h"
#include "binding/core/registry.h"
#include "binding/host/plugin_adopt.h"
#include "binding/host/plugin_args.h"
#include "binding/host/plugin_object.h"
#include "binding/vst3/vst3plugin_decl.h"
#include "native/formats/vst3/vst3_processor.h"

namespace sondrel {
namespace {

constexpr Method kInit{decl::Vst3Plugin::init::qualname};
constexpr char kShown[] = "Vst3Plugin";

// A text keyword: "" for None or not given.
bool optional_text(PyObject* obj, const char* what, std::string* out) {
    if (!obj || obj == Py_None) return true;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &size) : nullptr;
    if (!text) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "%s: %s must be a str, not %.200s", kShown, what, Py_TYPE(obj)->tp_name);
        return false;
    }
    out->assign(text, static_cast<std::size_t>(size));
    return true;
}

// The bundle loaded with its class, rate and block size; null with PluginLoadError
// (who: the message's first word) or MemoryError raised. *class_id: the class loaded.
std::unique_ptr<PluginInstance> load_vst3(const char* who, PyObject* path, const Vst3Choice& choice, float rate,
                                          VstInt32 block, std::string* class_id) {
    Ref bytes;
    if (!path_to_bytes(path, bytes)) return nullptr;
    std::unique_ptr<Settings> settings = new_format_settings(rate, block);
    if (!settings) return nullptr;
    const std::string cpath = PyBytes_AS_STRING(bytes.get());
    const char* error = nullptr;
    std::string detail;
    std::unique_ptr<Vst3Processor> processor;
    without_interpreter_lock([&] { processor = Vst3Processor::create(cpath, choice, &error, &detail); });
    if (!processor) {
        raise_load_error(who, path, detail.empty() ? std::string(error) : std::string(error) + ": " + detail);
        return nullptr;
    }
    *class_id = class_id_text(processor->plugin_class().cid);
    return adopt_processor(std::move(processor), std::move(settings));
}

PyObject* load_vst3_plugin(PyObject* path, PyObject* keywords);

// Loaded again from its bundle, of the class it was, with its settings.
std::unique_ptr<PluginInstance> vst3_load_again(PyObject* self, Method method) {
    PluginObject* plugin = as_plugin(self);
    Vst3Choice choice;
    PyObject* id = PyDict_Check(plugin->load_keywords) ? PyDict_GetItemString(plugin->load_keywords, "class_id")
                                                       : nullptr;  // borrowed
    if (!optional_text(id, "class_id", &choice.class_id)) return nullptr;
    const Settings& was = plugin->instance->settings();
    std::string loaded;
    return load_vst3(method.shown(), plugin->dll, choice, was.samplerate.load(), was.blocksize.load(), &loaded);
}

const PluginFormat kVst3Format{kShown, load_vst3_plugin, vst3_load_again};

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) { return plugin_new(type, &kVst3Format); }

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject *path = nullptr, *name = nullptr, *class_id = nullptr, *rate_obj = nullptr, *block_obj = nullptr;
    int isolated = 0;
    if (!parse<decl::Vst3Plugin::init>(args, kwds, &path, &name, &class_id, &isolated, &rate_obj, &block_obj))
        return -1;
    Vst3Choice choice;
    float rate = 0.0f;
    VstInt32 block = 0;
    if (!optional_text(name, "name", &choice.name) || !optional_text(class_id, "class_id", &choice.class_id) ||
        (isolated && !refuse_isolated(kShown, "VST3")) || !own_samplerate(rate_obj, true, kInit, &rate) ||
        !own_block_size(block_obj, true, kInit, &block))
        return -1;
    if (as_plugin(o)->users > 0) {
        in_use_elsewhere(kInit);
        return -1;
    }
    std::string loaded;
    std::unique_ptr<PluginInstance> instance = load_vst3(kShown, path, choice, rate, block, &loaded);
    if (!instance) return -1;
    // Loaded again (a pickle, a reset that must) as the class it is now.
    Ref again = Ref::steal(
        Py_BuildValue("{s:s#}", "class_id", loaded.data(), static_cast<Py_ssize_t>(loaded.size())));
    if (!again) return -1;
    return install_instance(o, kInit, std::move(instance), path, again.get());
}

// The format's loader, for a pickle read and load_plugin: Vst3Plugin(path, **keywords).
PyObject* load_vst3_plugin(PyObject* path, PyObject* keywords) {
    return construct_with(&Vst3PluginType, path, keywords);
}

const bool kNativeSource = register_native_source(&Vst3PluginType, plugin_native_grabdata);

PyMethodDef obj_methods[] = {SONDREL_METHODS_END};

PyTypeObject make_vst3plugin_type() {
    return make_class_with("sondrel.Vst3Plugin", sizeof(PluginObject), decl::Vst3Plugin::init::doc, &PluginType,
                           {obj_new, SONDREL_INIT(decl::Vst3Plugin::init, obj_init), plugin_traverse, obj_methods},
                           plugin_clear, plugin_dealloc);
}

}  // namespace

PyTypeObject Vst3PluginType = make_vst3plugin_type();

}  // namespace sondrel
