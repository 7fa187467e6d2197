// Lv2Plugin: an LV2 plug-in, a Plugin (binding/host/plugin.cpp) loaded by its
// URI from the LV2 path, or from a bundle folder. Everything else is Plugin's,
// through the plug-in's Processor.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "binding/chain/audiobase.h"
#include "binding/core/registry.h"
#include "binding/host/plugin_adopt.h"
#include "binding/host/plugin_args.h"
#include "binding/host/plugin_object.h"
#include "binding/lv2/lv2plugin_decl.h"
#include "native/formats/lv2/lv2_processor.h"

namespace sondrel {
namespace {

constexpr Method kInit{decl::Lv2Plugin::init::qualname};
constexpr char kShown[] = "Lv2Plugin";

bool is_folder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The plug-in of uri in bundle ("": on the LV2 path), loaded at the rate and
// block size; null with PluginLoadError (who: the message's first word,
// shown: what it names) or MemoryError raised.
std::unique_ptr<PluginInstance> load_lv2(const char* who, PyObject* shown, const std::string& uri,
                                         const std::string& bundle, float rate, VstInt32 block) {
    std::unique_ptr<Settings> settings = new_format_settings(rate, block);
    if (!settings) return nullptr;
    std::string error;
    std::unique_ptr<Lv2Processor> processor;
    const double at = settings->rate();
    const std::int32_t largest = settings->block();
    without_interpreter_lock([&] { processor = Lv2Processor::load(uri, bundle, &error, at, largest); });
    if (!processor) {
        raise_load_error(who, shown, error);
        return nullptr;
    }
    return adopt_processor(std::move(processor), std::move(settings));
}

// What the first argument and uri= name: the URI and the bundle folder ("" for none).
bool where(PyObject* first, PyObject* uri_obj, std::string* uri, std::string* bundle) {
    Ref bytes;
    if (!path_to_bytes(first, bytes)) return false;
    const std::string given = PyBytes_AS_STRING(bytes.get());
    if (uri_obj && uri_obj != Py_None) {
        const char* text = PyUnicode_Check(uri_obj) ? PyUnicode_AsUTF8(uri_obj) : nullptr;
        if (!text) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "%s: uri must be a str, not %.200s", kShown,
                             Py_TYPE(uri_obj)->tp_name);
            return false;
        }
        *uri = text;
        *bundle = given;
        return true;
    }
    // A folder, or a path that is no URI, is a bundle; anything else a URI (lilv
    // would print its own complaint of a path taken as one).
    if (is_folder(given) || given.find(':') == std::string::npos || given[0] == '/' || given[0] == '.')
        *bundle = given;
    else
        *uri = given;
    return true;
}

PyObject* load_lv2_plugin(PyObject* path, PyObject* keywords);

std::unique_ptr<PluginInstance> lv2_load_again(PyObject* self, Method method) {
    PluginObject* plugin = as_plugin(self);
    PyObject* uri_obj = PyDict_Check(plugin->load_keywords) ? PyDict_GetItemString(plugin->load_keywords, "uri")
                                                            : nullptr;  // borrowed
    std::string uri, bundle;
    if (!where(plugin->dll, uri_obj, &uri, &bundle)) return nullptr;
    const Settings& was = plugin->instance->settings();
    return load_lv2(method.shown(), plugin->dll, uri, bundle, was.samplerate.load(), was.blocksize.load());
}

const PluginFormat kLv2Format{kShown, load_lv2_plugin, lv2_load_again};

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) { return plugin_new(type, &kLv2Format); }

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject *first = nullptr, *uri_obj = nullptr, *rate_obj = nullptr, *block_obj = nullptr;
    int isolated = 0;
    if (!parse<decl::Lv2Plugin::init>(args, kwds, &first, &uri_obj, &isolated, &rate_obj, &block_obj)) return -1;
    float rate = 0.0f;
    VstInt32 block = 0;
    std::string uri, bundle;
    if ((isolated && !refuse_isolated(kShown, "LV2")) || !own_samplerate(rate_obj, true, kInit, &rate) ||
        !own_block_size(block_obj, true, kInit, &block) || !where(first, uri_obj, &uri, &bundle))
        return -1;
    if (as_plugin(o)->users > 0) {
        in_use_elsewhere(kInit);
        return -1;
    }
    std::unique_ptr<PluginInstance> instance = load_lv2(kShown, first, uri, bundle, rate, block);
    if (!instance) return -1;
    Ref again = Ref::steal(PyDict_New());
    if (!again || (uri_obj && uri_obj != Py_None && PyDict_SetItemString(again.get(), "uri", uri_obj) < 0))
        return -1;
    return install_instance(o, kInit, std::move(instance), first, again.get());
}

// The format's loader, for a pickle read and load_plugin: Lv2Plugin(path, **keywords).
PyObject* load_lv2_plugin(PyObject* path, PyObject* keywords) {
    return construct_with(&Lv2PluginType, path, keywords);
}

const bool kNativeSource = register_native_source(&Lv2PluginType, plugin_native_grabdata);

PyMethodDef obj_methods[] = {SONDREL_METHODS_END};

PyTypeObject make_lv2plugin_type() {
    return make_class_with("sondrel.Lv2Plugin", sizeof(PluginObject), decl::Lv2Plugin::init::doc, &PluginType,
                           {obj_new, SONDREL_INIT(decl::Lv2Plugin::init, obj_init), plugin_traverse, obj_methods},
                           plugin_clear, plugin_dealloc);
}

}  // namespace

PyTypeObject Lv2PluginType = make_lv2plugin_type();

}  // namespace sondrel
