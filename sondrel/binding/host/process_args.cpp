// The arguments of whole-recording calls (VstPlugin.process, Chain.process),
// read from Python and checked: the tail, the tempo, the rate.
#include "binding/host/process_args.h"

#include "binding/host/tempo_args.h"
#include "native/host/render.h"

namespace sondrel {

// The readers run in order and the first failure ends the chain with its own exception set. By
// then *out may be partly filled, so it is of use only when this returns true.
bool read_process_args(const ProcessArgsGiven& given, ProcessArgs* out, const char* caller) {
    out->compensate = given.compensate != 0;
    out->midi_seconds = given.midi_seconds != 0;
    return tail_seconds(given.tail, &out->tail, caller) &&
           tail_window_seconds(given.tail_window, &out->tail_window, caller) &&
           parse_render_tempo(given.tempo, given.signature, given.start, &out->tempo, caller) &&
           render_samplerate(given.samplerate, caller, &out->samplerate);
}

bool render_samplerate(PyObject* rate, const char* caller, float* out) {
    *out = 0.0f;
    if (rate == Py_None) return true;
    const double value = PyFloat_AsDouble(rate);
    // -1.0 is both a possible value and the sign of an error. A non-number's TypeError passes on
    // as it is, while a real -1.0 falls to the range check.
    if (value == -1.0 && PyErr_Occurred()) return false;
    // NaN fails both comparisons and is refused with the rest.
    if (value >= 1.0 && value <= kMaxSamplerate) {
        *out = static_cast<float>(value);
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s: samplerate %R is outside 1..%d Hz", caller, rate,
                 static_cast<int>(kMaxSamplerate));
    return false;
}

bool tail_window_seconds(PyObject* window, double* out, const char* caller) {
    *out = kTailWindowSeconds;
    if (!window) return true;
    const double s = PyUnicode_Check(window) ? -1.0 : PyFloat_AsDouble(window);
    // Whatever the conversion raised is dropped, so a wrong type and a wrong value get the same
    // ValueError.
    if (s == -1.0 && PyErr_Occurred()) PyErr_Clear();
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(s > 0.0 && s <= kMaxTailSeconds)) {
        PyErr_Format(PyExc_ValueError, "%s: tail_window must be above 0 and at most %d seconds (got %R)", caller,
                     static_cast<int>(kMaxTailSeconds), window);
        return false;
    }
    *out = s;
    return true;
}

// The tail argument of process(): seconds (0 or more) or "auto" (negative here).
bool tail_seconds(PyObject* tail, double* out, const char* caller) {
    *out = 0.0;
    if (!tail) return true;
    if (PyUnicode_Check(tail) && PyUnicode_CompareWithASCIIString(tail, "auto") == 0) {
        *out = -1.0;
        return true;
    }
    const double s = PyUnicode_Check(tail) ? -1.0 : PyFloat_AsDouble(tail);
    if (s == -1.0 && PyErr_Occurred()) PyErr_Clear();
    // A caller's own -1 is refused here, so a negative *out can only have come from "auto".
    if (!(s >= 0.0 && s <= kMaxTailSeconds)) {
        PyErr_Format(PyExc_ValueError, "%s: tail must be 0 to %d seconds or 'auto' (got %R)", caller,
                     static_cast<int>(kMaxTailSeconds), tail);
        return false;
    }
    *out = s;
    return true;
}

}  // namespace sondrel
