/*
 * Checks arguments before a plug-in sees them, and makes the settings records that instances start
 * with. A check returns true with no exception set, or false with one set, so callers can chain
 * checks with || and return at the first failure. IntArg alone splits this in two: convert stores
 * a failure during parsing and checked raises it afterwards.
 */
#include "binding/host/plugin_args.h"

#include <cstdio>
#include <new>

#include "native/processor/param_value.h"
#include "native/formats/vst2/vst2_processor.h"

namespace sondrel {
namespace {

// A plug-in record may declare a negative count: it then has nothing to index.
bool check_index(int index, VstInt32 count, const char* what, Method method) {
    if (index >= 0 && index < count) return true;
    // With a count of 0 or -3 the upper bound shown is -1, so index 0 reads "outside 0..-1".
    PyErr_Format(PyExc_Exception, "%s: %s index %d is outside 0..%d", method.shown(), what, index,
                 (count > 0 ? count : 0) - 1);
    return false;
}

bool check_range(long value, long low, long high, const char* what, Method method) {
    if (value >= low && value <= high) return true;
    PyErr_Format(PyExc_Exception, "%s: %s %ld is outside %ld..%ld", method.shown(), what, value, low, high);
    return false;
}

}  // namespace

int IntArg::convert(PyObject* obj, void* arg) {
    auto* self = static_cast<IntArg*>(arg);
    if (!object_to_int(obj, &self->value, false)) {
        // Fetching also clears the error, so the parser can go on to the remaining arguments with
        // no exception pending.
        PyObject *type, *error, *traceback;
        PyErr_Fetch(&type, &error, &traceback);
        self->type_ = Ref::steal(type);
        self->error_ = Ref::steal(error);
        self->traceback_ = Ref::steal(traceback);
    }
    // Reports success even after a failure; value must not be used until checked() has returned
    // true.
    return 1;
}

bool IntArg::checked() {
    if (!type_) return true;
    // Gives up the held references, so the error can be raised only once.
    PyErr_Restore(type_.release(), error_.release(), traceback_.release());
    return false;
}

bool check_param_index(const Processor& processor, int index, Method method) {
    return check_index(index, processor.param_count(), "parameter", method);
}

bool check_program_index(const Processor& processor, int index, Method method) {
    return check_index(index, processor.program_count(), "program", method);
}

bool check_param_value(double value, Method method) {
    if (check_param(value, false) == ParamValue::ok) return true;
    // PyErr_Format has no floating-point conversions, so the number is made into text first.
    char given[32];
    std::snprintf(given, sizeof given, "%g", value);
    PyErr_Format(PyExc_Exception, "%s: parameter value %s is not a finite 32-bit number", method.shown(), given);
    return false;
}

bool check_midi_note(long channel, long pitch, long duration, long velocity, Method method) {
    if (!check_range(channel, 1, 16, "channel", method) || !check_range(pitch, 0, 127, "pitch", method) ||
        !check_range(velocity, 0, 127, "velocity", method))
        return false;
    if (duration >= 0) return true;
    PyErr_Format(PyExc_Exception, "%s: duration %ld is negative", method.shown(), duration);
    return false;
}

bool own_samplerate(PyObject* obj, bool null_is_none, Method method, float* out) {
    *out = 0.0f;
    if (null_is_none && (!obj || obj == Py_None)) return true;
    const double rate = PyFloat_AsDouble(obj);
    // -1.0 is also an ordinary result: without a pending exception it goes on to the range check.
    if (rate == -1.0 && PyErr_Occurred()) return false;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(rate >= 1.0 && rate <= kMaxSamplerate)) {
        PyErr_Format(PyExc_ValueError, "%s: samplerate %R is outside 1..%d Hz", method.shown(), obj,
                     static_cast<int>(kMaxSamplerate));
        return false;
    }
    *out = static_cast<float>(rate);
    return true;
}

bool own_block_size(PyObject* obj, bool null_is_none, Method method, VstInt32* out) {
    *out = 0;
    if (null_is_none && (!obj || obj == Py_None)) return true;
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    const long long n = PyLong_AsLongLong(index.get());
    // An integer too large for long long, such as 2**70, also yields -1; with the overflow error
    // cleared, the range check below refuses it with the same ValueError as 0.
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    if (n < 1 || n > kMaxOwnBlocksize) {
        PyErr_Format(PyExc_ValueError, "%s: block_size %R is outside 1..%d", method.shown(), obj, kMaxOwnBlocksize);
        return false;
    }
    *out = static_cast<VstInt32>(n);
    return true;
}

Defaults& plugin_defaults() {
    // Built at the first call and shared by every settings record made here.
    static Defaults defaults;
    return defaults;
}

namespace {

template <class Record>
std::unique_ptr<Record> new_settings(float rate, VstInt32 block) {
    std::unique_ptr<Record> settings(new (std::nothrow) Record);
    if (!settings) {
        PyErr_NoMemory();
        return nullptr;
    }
    settings->samplerate.store(rate);
    settings->blocksize.store(block);
    // A pointer rather than a copy, so instances with 0 for a value can follow later changes of
    // the defaults.
    settings->defaults = &plugin_defaults();
    return settings;
}

}  // namespace

std::unique_ptr<VstSettings> new_plugin_settings(float rate, VstInt32 block) {
    return new_settings<VstSettings>(rate, block);
}

std::unique_ptr<Settings> new_format_settings(float rate, VstInt32 block) {
    return new_settings<Settings>(rate, block);
}

}  // namespace sondrel
