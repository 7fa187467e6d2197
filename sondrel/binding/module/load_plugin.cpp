// load_plugin: the plug-in at a path or URI, loaded by its format's class.
#include <sys/stat.h>

#include <cctype>
#include <string>

#include "binding/core/binding.h"
#include "binding/core/registry.h"
#include "binding/host/plugin_adopt.h"
#include "binding/module/load_plugin_decl.h"

namespace sondrel {
namespace {

bool ends_with(const std::string& text, const char* end) {
    const std::string tail(end);
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "scheme:rest" where the scheme is a letter then letters, digits, "+", "-", ".".
bool has_scheme(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

enum class Format { vst2, vst3, lv2 };

// A .vst3 bundle or library is VST3; a URI that names no file, or a folder
// ending in .lv2 (or no file of that name: the LV2 loader says so), is LV2;
// anything else VST 2, whose loader says what is wrong.
Format format_of(const std::string& given) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (ends_with(path, ".vst3")) return Format::vst3;
    struct stat st;
    const bool exists = stat(given.c_str(), &st) == 0;
    if (ends_with(path, ".lv2") && (!exists || S_ISDIR(st.st_mode))) return Format::lv2;
    if (!exists && has_scheme(given)) return Format::lv2;
    return Format::vst2;
}

}  // namespace

PyObject* load_plugin(PyObject*, PyObject* args, PyObject* kwds) {
    // The path, by position or by name; the other keywords are the format's class's, parsed there.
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
    Ref bytes;
    // A path that is no text at all is VST 2's to refuse, in its own words.
    Format format = Format::vst2;
    if (path_to_bytes(path.get(), bytes))
        format = format_of(PyBytes_AS_STRING(bytes.get()));
    else
        PyErr_Clear();
    if (format == Format::vst2) return load_vst_plugin(path.get(), keywords.get());
    return construct_with(format == Format::vst3 ? &Vst3PluginType : &Lv2PluginType, path.get(), keywords.get());
}

}  // namespace sondrel
