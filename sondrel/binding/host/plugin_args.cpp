#include "binding/host/plugin_args.h"

#include <cstdio>
#include <new>

#include "native/host/param_value.h"
#include "native/host/vst_host.h"

namespace sondrel {
namespace {

constexpr std::size_t kPrefix = sizeof "sondrel.VstPlugin." - 1;

// A plug-in record may declare a negative count: it then has nothing to index.
bool check_index(int index, VstInt32 count, const char* what, const char* fullname) {
    if (index >= 0 && index < count) return true;
    PyErr_Format(PyExc_Exception, "VstPlugin.%s: %s index %d is outside 0..%d", vstplugin_method(fullname), what,
                 index, (count > 0 ? count : 0) - 1);
    return false;
}

bool check_range(long value, long low, long high, const char* what, const char* fullname) {
    if (value >= low && value <= high) return true;
    PyErr_Format(PyExc_Exception, "VstPlugin.%s: %s %ld is outside %ld..%ld", vstplugin_method(fullname), what,
                 value, low, high);
    return false;
}

}  // namespace

const char* vstplugin_method(const char* fullname) { return fullname + kPrefix; }

int IntArg::convert(PyObject* obj, void* arg) {
    auto* self = static_cast<IntArg*>(arg);
    if (!object_to_int(obj, &self->value, false)) {
        PyObject *type, *error, *traceback;
        PyErr_Fetch(&type, &error, &traceback);
        self->type_ = Ref::steal(type);
        self->error_ = Ref::steal(error);
        self->traceback_ = Ref::steal(traceback);
    }
    return 1;
}

bool IntArg::checked() {
    if (!type_) return true;
    PyErr_Restore(type_.release(), error_.release(), traceback_.release());
    return false;
}

bool check_param_index(const AEffect* effect, int index, const char* fullname) {
    return check_index(index, effect->numParams, "parameter", fullname);
}

bool check_program_index(const AEffect* effect, int index, const char* fullname) {
    return check_index(index, effect->numPrograms, "program", fullname);
}

bool check_param_value(double value, const char* fullname) {
    if (check_param(value, false) == ParamValue::ok) return true;
    char given[32];
    std::snprintf(given, sizeof given, "%g", value);
    PyErr_Format(PyExc_Exception, "VstPlugin.%s: parameter value %s is not a finite 32-bit number",
                 vstplugin_method(fullname), given);
    return false;
}

bool check_midi_note(long channel, long pitch, long duration, long velocity, const char* fullname) {
    if (!check_range(channel, 1, 16, "channel", fullname) || !check_range(pitch, 0, 127, "pitch", fullname) ||
        !check_range(velocity, 0, 127, "velocity", fullname))
        return false;
    if (duration >= 0) return true;
    PyErr_Format(PyExc_Exception, "VstPlugin.%s: duration %ld is negative", vstplugin_method(fullname), duration);
    return false;
}

bool own_samplerate(PyObject* obj, bool null_is_none, const char* fullname, float* out) {
    *out = 0.0f;
    if (null_is_none && (!obj || obj == Py_None)) return true;
    const double rate = PyFloat_AsDouble(obj);
    if (rate == -1.0 && PyErr_Occurred()) return false;
    if (!(rate >= 1.0 && rate <= kMaxSamplerate)) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.%s: samplerate %R is outside 1..%d Hz",
                     vstplugin_method(fullname), obj, static_cast<int>(kMaxSamplerate));
        return false;
    }
    *out = static_cast<float>(rate);
    return true;
}

bool own_block_size(PyObject* obj, bool null_is_none, const char* fullname, VstInt32* out) {
    *out = 0;
    if (null_is_none && (!obj || obj == Py_None)) return true;
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    const long long n = PyLong_AsLongLong(index.get());
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    if (n < 1 || n > kMaxOwnBlocksize) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.%s: block_size %R is outside 1..%d", vstplugin_method(fullname),
                     obj, kMaxOwnBlocksize);
        return false;
    }
    *out = static_cast<VstInt32>(n);
    return true;
}

VstDefaults& plugin_defaults() {
    static VstDefaults defaults;
    return defaults;
}

std::unique_ptr<VstSettings> new_plugin_settings(float rate, VstInt32 block) {
    std::unique_ptr<VstSettings> settings(new (std::nothrow) VstSettings);
    if (!settings) {
        PyErr_NoMemory();
        return nullptr;
    }
    settings->samplerate.store(rate);
    settings->blocksize.store(block);
    settings->defaults = &plugin_defaults();
    return settings;
}

}  // namespace sondrel
