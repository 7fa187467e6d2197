// The arguments of whole-recording calls (VstPlugin.process, Chain.process),
// read from Python and checked: the MIDI events, the audio as float32, the tail.
#include "host/process_args.h"

#include <cmath>
#include <cstring>
#include <new>

#include "host/vst_render.h"

namespace sondrel {

bool parse_process_args(PyObject* args, PyObject* kwds, ProcessArgs* out, const char* caller) {
    static const char* kwlist[] = {"audio", "midi", "compensate", "tail", nullptr};
    PyObject* tail = nullptr;
    int compensate = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O$pO:process", const_cast<char**>(kwlist), &out->audio,
                                     &out->midi, &compensate, &tail))
        return false;
    out->compensate = compensate != 0;
    return tail_seconds(tail, &out->tail, caller);
}

// The events of `midi` (None: none), each checked: ValueError naming the first bad one.
bool parse_midi(PyObject* midi, Py_ssize_t frames, std::vector<VstTimedEvent>& out, const char* caller) {
    if (midi == Py_None) return true;
    // Anything iterable is read once; what is not (or fails so) is no sequence of pairs.
    Ref seq = Ref::steal(PySequence_Fast(midi, "midi"));
    if (!seq) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s: midi must be a sequence of (frame, bytes) pairs", caller);
        }
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    try {
        out.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        // A pair is a tuple or a list of two.
        if (!(PyTuple_Check(item) || PyList_Check(item)) || PySequence_Fast_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd is not a (frame, bytes) pair", caller, i);
            return false;
        }
        PyObject* frame_obj = PySequence_Fast_GET_ITEM(item, 0);
        PyObject* message = PySequence_Fast_GET_ITEM(item, 1);
        if (!PyIndex_Check(frame_obj)) {
            PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: frame is not an int (got %s)", caller, i,
                         Py_TYPE(frame_obj)->tp_name);
            return false;
        }
        // Past the range of Py_ssize_t counts as outside too.
        const Py_ssize_t frame = PyNumber_AsSsize_t(frame_obj, nullptr);
        if (frame == -1 && PyErr_Occurred()) return false;
        if (frame < 0 || frame >= frames) {
            PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: frame %zd is outside 0..%zd", caller, i, frame,
                         frames - 1);
            return false;
        }
        if (!PyBytes_Check(message) && !PyByteArray_Check(message)) {
            PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: message is not bytes (got %s)", caller, i,
                         Py_TYPE(message)->tp_name);
            return false;
        }
        const bool is_bytes = PyBytes_Check(message);
        const Py_ssize_t size = is_bytes ? PyBytes_GET_SIZE(message) : PyByteArray_GET_SIZE(message);
        if (size < 1 || size > 3) {
            PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: a short message is 1 to 3 bytes, this one is %zd",
                         caller, i, size);
            return false;
        }
        const char* data = is_bytes ? PyBytes_AS_STRING(message) : PyByteArray_AS_STRING(message);
        VstTimedEvent event = {static_cast<VstInt32>(frame), static_cast<unsigned char>(size), {0, 0, 0}};
        std::memcpy(event.data, data, static_cast<std::size_t>(size));
        out.push_back(event);
    }
    return true;
}

// The audio of process() as contiguous float32 (channels, frames) or (frames,):
// float arrays of another type or layout converted, integer ones scaled from
// their full range to -1..1. Arrays process() cannot take are passed on as
// they are, for FloatBuffer to refuse.
bool audio_as_float32(PyObject* audio, VstInt32 takes, Ref& out, const char* caller) {
    out = Ref::borrow(audio);
    PyTypeObject* ndarray = ndarray_type();
    if (!ndarray) return false;
    if (!PyObject_TypeCheck(audio, ndarray)) return true;
    Ref shape = Ref::steal(PyObject_GetAttrString(audio, "shape"));
    Ref dtype = Ref::steal(shape ? PyObject_GetAttrString(audio, "dtype") : nullptr);
    Ref kind = Ref::steal(dtype ? PyObject_GetAttrString(dtype.get(), "kind") : nullptr);
    Ref size = Ref::steal(kind ? PyObject_GetAttrString(dtype.get(), "itemsize") : nullptr);
    if (!size || !PyTuple_Check(shape.get())) return false;
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.get());
    if (ndim != 1 && ndim != 2) return true;
    if (ndim == 2) {
        const Py_ssize_t first = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 0));
        const Py_ssize_t second = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 1));
        if (PyErr_Occurred()) return false;
        // Sound files read as (frames, channels): only the second axis fits.
        if (first > takes && second <= takes) {
            PyErr_Format(PyExc_ValueError,
                         "%s: audio of shape (%zd, %zd) is (frames, channels); the plug-in takes "
                         "%d channels as (channels, frames): pass audio.T",
                         caller, first, second, takes);
            return false;
        }
    }
    const char* k = PyUnicode_AsUTF8(kind.get());
    const long bytes = PyLong_AsLong(size.get());
    if (!k || (bytes == -1 && PyErr_Occurred())) return false;
    const bool integer = (k[0] == 'i' || k[0] == 'u') && bytes >= 1 && bytes <= 8;
    if (k[0] != 'f' && !integer) {
        PyErr_Format(PyExc_TypeError, "%s: audio must be a real float or integer array, not %S", caller,
                     dtype.get());
        return false;
    }
    // Once, and only when needed: a contiguous float32 array is used as it is.
    Ref astype = Ref::steal(PyObject_GetAttrString(audio, "astype"));
    Ref call_args = Ref::steal(astype ? Py_BuildValue("(s)", "float32") : nullptr);
    Ref call_kwds = Ref::steal(call_args ? Py_BuildValue("{s:s,s:O}", "order", "C", "copy", Py_False) : nullptr);
    if (!call_kwds) return false;
    out = Ref::steal(PyObject_Call(astype.get(), call_args.get(), call_kwds.get()));
    if (!out) return false;
    if (!integer) return true;
    // The new array is ours to scale: full scale is 2^(bits-1); unsigned types
    // have their zero half-way up.
    FloatBuffer values;
    if (!values.acquire(out.get(), "audio", true, true)) return false;
    const double full = std::ldexp(1.0, static_cast<int>(bytes) * 8 - 1);
    const float scale = static_cast<float>(1.0 / full), offset = k[0] == 'u' ? static_cast<float>(full) : 0.0f;
    float* v = values.data();
    for (Py_ssize_t i = 0; i < values.size(); ++i) v[i] = (v[i] - offset) * scale;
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
    if (!(s >= 0.0 && s <= kMaxTailSeconds)) {
        PyErr_Format(PyExc_ValueError, "%s: tail must be 0 to %d seconds or 'auto' (got %R)", caller,
                     static_cast<int>(kMaxTailSeconds), tail);
        return false;
    }
    *out = s;
    return true;
}

}  // namespace sondrel
