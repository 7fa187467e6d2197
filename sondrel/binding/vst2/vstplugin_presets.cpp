// VstPlugin's presets: the current program as a .fxp file, the bank as a .fxb
// file, both VST 2's own formats, written and read.
#include "binding/vst2/vstplugin_presets.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

#include "binding/host/plugin_isolated.h"
#include "binding/host/plugin_object.h"
#include "binding/host/plugin_state.h"
#include "binding/vst2/vstplugin_decl.h"
#include "native/formats/vst2/vst2_presets.h"

namespace sondrel {
namespace {

// The path argument of the preset methods, as bytes and as text for messages.
template <typename Decl>
bool preset_path(PyObject* args, PyObject* kwds, Ref& path, Ref& shown) {
    PyObject* obj = nullptr;
    if (!parse<Decl>(args, kwds, &obj) || !path_to_bytes(obj, path)) return false;
    // The bytes go to the file calls, while this text is for messages and for the filename of an
    // OSError.
    shown = Ref::steal(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path.get())));
    return static_cast<bool>(shown);
}

// Ignores case, so "LEAD.FXB" has the suffix ".fxb". The length test comes first, as a path
// shorter than the suffix would put the pointer before its start.
bool has_suffix(const char* path, const char* suffix) {
    const std::size_t n = std::strlen(path), k = std::strlen(suffix);
    return n >= k && strcasecmp(path + n - k, suffix) == 0;
}

}  // namespace

// The suffix alone chooses between program and bank, and it is checked before the plug-in is asked
// for anything. The whole file is built in memory and written last, so a failure while reading the
// plug-in's state leaves an existing file untouched.
PyObject* VstPlugin_save_preset(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    Ref path, shown;
    if (!preset_path<decl::VstPlugin::save_preset>(args, kwds, path, shown)) return nullptr;
    const char* cpath = PyBytes_AS_STRING(path.get());
    const bool bank = has_suffix(cpath, ".fxb");
    if (!bank && !has_suffix(cpath, ".fxp")) {
        PyErr_Format(PyExc_ValueError, "%s: %U: name a .fxp (program) or .fxb (bank) file", method.shown(),
                     shown.get());
        return nullptr;
    }
    if (!require_processor(self, method)) return nullptr;
    Bytes file;
    if (!run_effect_state(self, method, [&](AEffect* e) { file = bank ? vst_bank_file(e) : vst_program_file(e); }))
        return nullptr;
    // A state that was not read whole is no preset: the guard raises why.
    if (isolated_cut_short(self)) return nullptr;
    // The exception is made from errno, so no call that could change it belongs between the write
    // and the raise.
    if (!vst_write_file(cpath, file)) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.get());
        return nullptr;
    }
    return new_none();
}

// The file is read completely before the plug-in is involved, so an unreadable or oversized file
// leaves its state as it was.
PyObject* VstPlugin_load_preset(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    Ref path, shown;
    if (!preset_path<decl::VstPlugin::load_preset>(args, kwds, path, shown) || !require_processor(self, method))
        return nullptr;
    Bytes file;
    bool read = false;
    const char* cpath = PyBytes_AS_STRING(path.get());
    // Other Python threads run during the read. No Python exception can be raised without the
    // lock, so running out of memory is recorded as ENOMEM with read still false, and becomes an
    // OSError below.
    without_interpreter_lock([&] {
        try {
            read = vst_read_file(cpath, file, kMaxPresetBytes);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
        }
    });
    // Tested before the general case, so that a file over kMaxPresetBytes gets the module's own
    // message rather than the system's text for EFBIG.
    if (!read && errno == EFBIG) {
        PyErr_Format(PyExc_Exception, "%s: %U: %s", method.shown(), shown.get(), kErrPresetTooLarge);
        return nullptr;
    }
    if (!read) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.get());
        return nullptr;
    }
    std::string error;
    // There are two ways to fail: run_effect_state returns false with an exception already set, or
    // the work runs and leaves the reason in error, which is raised below. An empty error means
    // the preset was taken.
    if (!run_effect_state(self, method, [&](AEffect* e) { error = vst_load_preset(e, file); })) return nullptr;
    if (!error.empty()) {
        PyErr_Format(PyExc_Exception, "%s: %U: %s", method.shown(), shown.get(), error.c_str());
        return nullptr;
    }
    return new_none();
}

}  // namespace sondrel
