/*
 * Turns the Python tempo, time signature and start frame into the transport's native values,
 * refusing what is out of range before a render sees it. Two small readers, number_value() and
 * int_value(), fail without leaving an exception, so that each caller can raise one that names the
 * argument and its limits. parse_render_tempo() brings both forms of tempo to one: a plain number
 * becomes a map of a single point at frame 0, and a sequence is checked point by point. A null
 * argument leaves the matching part of the output as it was.
 */
#include "binding/host/tempo_args.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace sondrel {
namespace {

constexpr std::int32_t kMaxNumerator = 256;
constexpr std::int32_t kMaxDenominator = 64;
// The tempi a render takes: over the longest render (kMaxFrame frames at the
// lowest rate) every position in quarter notes and bars stays a finite double.
constexpr double kMinBpm = 1.0, kMaxBpm = 10000.0;
// Frames of the transport stay exact in the answer's doubles up to here.
constexpr long long kMaxFrame = 1LL << 53;

// The value of a number, or false without an exception for anything else.
bool number_value(PyObject* obj, double* out) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PyNumber_Check(obj)) return false;
    *out = PyFloat_AsDouble(obj);
    // -1.0 counts as a failure only with an exception set; a real -1.0 is returned as a number and
    // left to the range check.
    if (*out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// An int of range, or false without an exception.
bool int_value(PyObject* obj, long long* out) {
    // Floats have no index conversion, so 4.0 is refused rather than cut to an int.
    if (!PyIndex_Check(obj)) return false;
    Ref index = Ref::steal(PyNumber_Index(obj));
    int overflow = 0;
    *out = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
    // An int too large for long long sets the overflow flag but no exception, so both have to be
    // looked at.
    if (PyErr_Occurred() || overflow) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool good_bpm(double bpm) { return bpm >= kMinBpm && bpm <= kMaxBpm; }  // NaN is neither

// ValueError "<caller>: <what> must be a number of beats a minute from 1 to 10000, not <given>".
void refuse_bpm(const char* caller, const char* what, PyObject* given) {
    // PyErr_Format has no conversion for doubles, hence the limits as ints.
    PyErr_Format(PyExc_ValueError, "%s: %s must be a number of beats a minute from %d to %d, not %R", caller, what,
                 static_cast<int>(kMinBpm), static_cast<int>(kMaxBpm), given);
}

// A list of (frame, bpm) pairs, frames rising.
bool parse_tempo_map(PyObject* tempo, const char* caller, std::vector<TempoPoint>& map) {
    // A list or tuple comes back as itself, anything else as a new list; seq keeps the borrowed
    // items below alive.
    Ref seq = Ref::steal(PySequence_Fast(tempo, "tempo"));
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n == 0) {
        PyErr_Format(PyExc_ValueError, "%s: a tempo map holds at least one (frame, bpm) pair", caller);
        return false;
    }
    try {
        map.clear();
        map.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        // Any two-item sequence will do as a pair, so [0, 120] reads like (0, 120).
        Ref pair = Ref::steal(PySequence_Check(item) ? PySequence_Tuple(item) : nullptr);
        // A failed conversion leaves pair null; its exception is dropped in favour of the
        // ValueError below, which names the point.
        PyErr_Clear();
        long long frame = 0;
        double bpm = 0.0;
        if (!pair || PyTuple_GET_SIZE(pair.get()) != 2 || !int_value(PyTuple_GET_ITEM(pair.get(), 0), &frame) ||
            !number_value(PyTuple_GET_ITEM(pair.get(), 1), &bpm)) {
            PyErr_Format(PyExc_ValueError, "%s: tempo map point %zd is not a (frame, bpm) pair: %R", caller, i,
                         item);
            return false;
        }
        if (!good_bpm(bpm)) {
            char what[64];
            std::snprintf(what, sizeof what, "tempo map point %zd: tempo", i);
            refuse_bpm(caller, what, PyTuple_GET_ITEM(pair.get(), 1));
            return false;
        }
        if (frame < 0 || frame > kMaxFrame) {
            PyErr_Format(PyExc_ValueError, "%s: tempo map point %zd: frame %lld must be 0 to %lld", caller, i,
                         frame, kMaxFrame);
            return false;
        }
        // Frames must rise strictly: 0, 48000, 48000 is refused at point 2. The first point may
        // lie after frame 0.
        if (!map.empty() && frame <= map.back().frame) {
            PyErr_Format(PyExc_ValueError,
                         "%s: tempo map point %zd: frame %lld must come after the frame before "
                         "(%lld)",
                         caller, i, frame, map.back().frame);
            return false;
        }
        map.push_back({frame, bpm});
    }
    return true;
}

}  // namespace

bool parse_bpm(PyObject* bpm, const char* caller, const char* name, double* out) {
    if (!number_value(bpm, out)) {
        // process() takes a tempo map too.
        const std::size_t length = std::strlen(caller);
        // The length test keeps the pointer inside the string: "VstPlugin.process" has 17
        // characters, so the comparison starts at character 9, the dot.
        const bool map = length >= 8 && std::strcmp(caller + length - 8, ".process") == 0;
        PyErr_Format(PyExc_TypeError, "%s: %s must be a number%s, not %s", caller, name,
                     map ? " or a list of (frame, bpm) pairs" : "", Py_TYPE(bpm)->tp_name);
        return false;
    }
    if (good_bpm(*out)) return true;
    refuse_bpm(caller, name, bpm);
    return false;
}

bool parse_time_signature(PyObject* signature, const char* caller, TimeSignature* out) {
    if (!signature) return true;
    Ref pair = Ref::steal(PySequence_Check(signature) && !PyUnicode_Check(signature) ? PySequence_Tuple(signature)
                                                                                     : nullptr);
    PyErr_Clear();
    long long numerator = 0, denominator = 0;
    const bool read = pair && PyTuple_GET_SIZE(pair.get()) == 2 &&
                      int_value(PyTuple_GET_ITEM(pair.get(), 0), &numerator) &&
                      int_value(PyTuple_GET_ITEM(pair.get(), 1), &denominator);
    // A note value is a power of two.
    const bool note = denominator >= 1 && denominator <= kMaxDenominator && (denominator & (denominator - 1)) == 0;
    // A power of two shares no bit with the number below it: 8 & 7 is 0, so (6, 8) passes, while 6
    // & 5 is 4, so (4, 6) is refused. An unread pair leaves the denominator 0, which fails as
    // well.
    if (!read || numerator < 1 || numerator > kMaxNumerator || !note) {
        PyErr_Format(PyExc_ValueError,
                     "%s: time_signature must be (numerator, denominator), numerator 1 to %d and "
                     "denominator 1, 2, 4, 8, 16, 32 or 64, not %R",
                     caller, kMaxNumerator, signature);
        return false;
    }
    // Both values are within 1 to 256 by now, so the narrowing loses nothing.
    out->numerator = static_cast<std::int32_t>(numerator);
    out->denominator = static_cast<std::int32_t>(denominator);
    return true;
}

bool parse_render_tempo(PyObject* tempo, PyObject* signature, PyObject* start, Tempo* out, const char* caller) {
    // Lists and tuples are read as maps outright. Another type that is both number and sequence is
    // taken as a number, and text goes to parse_bpm() for its TypeError.
    if (tempo && (PyList_Check(tempo) || PyTuple_Check(tempo) ||
                  (!PyNumber_Check(tempo) && PySequence_Check(tempo) && !PyUnicode_Check(tempo)))) {
        if (!parse_tempo_map(tempo, caller, out->map)) return false;
    } else if (tempo) {
        double bpm = 0.0;
        if (!parse_bpm(tempo, caller, "tempo", &bpm)) return false;
        out->map.assign(1, TempoPoint{0, bpm});
    }
    if (!parse_time_signature(signature, caller, &out->signature)) return false;
    // int_value() writes straight into out->start, so a refused value may be left there; *out
    // counts only when this returns true.
    if (start && !(int_value(start, &out->start) && out->start >= 0 && out->start <= kMaxFrame)) {
        PyErr_Format(PyExc_ValueError, "%s: start must be a frame, 0 to %lld, not %R", caller, kMaxFrame, start);
        return false;
    }
    return true;
}

}  // namespace sondrel
