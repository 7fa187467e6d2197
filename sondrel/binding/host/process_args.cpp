// The arguments of whole-recording calls (VstPlugin.process, Chain.process),
// read from Python and checked: the MIDI events, the audio as float32, the tail.
#include "binding/host/process_args.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "binding/host/param_keys.h"
#include "binding/host/plugin_args.h"
#include "binding/host/tempo_args.h"
#include "native/host/param_value.h"
#include "native/host/render.h"

namespace sondrel {

namespace {

// The time and the message of event i: a (time, bytes) pair, or an object with
// .time and .bytes() (message then holds a new bytes object).
bool split_event(PyObject* item, Py_ssize_t i, Ref& time, Ref& message, bool* object, const char* caller) {
    *object = false;
    if ((PyTuple_Check(item) || PyList_Check(item)) && PySequence_Fast_GET_SIZE(item) == 2) {
        time = Ref::borrow(PySequence_Fast_GET_ITEM(item, 0));
        message = Ref::borrow(PySequence_Fast_GET_ITEM(item, 1));
        if (PyBytes_Check(message.get()) || PyByteArray_Check(message.get())) return true;
        PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: message is not bytes (got %s)", caller, i,
                     Py_TYPE(message.get())->tp_name);
        return false;
    }
    Ref method = Ref::steal(PyTuple_Check(item) || PyList_Check(item) ? nullptr
                                                                      : PyObject_GetAttrString(item, "bytes"));
    time = Ref::steal(method ? PyObject_GetAttrString(item, "time") : nullptr);
    if (!time || !PyCallable_Check(method.get())) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd is not a (frame, bytes) pair", caller, i);
        return false;
    }
    *object = true;
    Ref given = Ref::steal(PyObject_CallNoArgs(method.get()));
    if (!given) return false;
    message = Ref::steal(PyBytes_FromObject(given.get()));
    if (message) return true;
    const bool range = PyErr_ExceptionMatches(PyExc_ValueError);
    PyErr_Clear();
    if (range)
        PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: %s.bytes() gave a value outside 0..255", caller, i,
                     Py_TYPE(item)->tp_name);
    else
        PyErr_Format(PyExc_TypeError, "%s: MIDI event %zd: %s.bytes() gave %s, not a list of bytes", caller, i,
                     Py_TYPE(item)->tp_name, Py_TYPE(given.get())->tp_name);
    return false;
}

// The frame of event i's time: an int of frames, or seconds at rate.
bool event_frame(PyObject* time, Py_ssize_t i, bool object, Py_ssize_t frames, double rate, bool seconds,
                 Py_ssize_t* frame, const char* caller) {
    const char* what = object ? "time" : "frame";
    if (seconds) {
        const double s = PyFloat_AsDouble(time);
        if (s == -1.0 && PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError, "%s: MIDI event %zd: time is not a number of seconds (got %s)", caller, i,
                         Py_TYPE(time)->tp_name);
            return false;
        }
        const double at = std::round(s * rate);
        if (!(at >= 0.0 && at < static_cast<double>(frames))) {
            PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: time %R s is outside the audio's 0..%R s", caller,
                         i, time, Ref::steal(PyFloat_FromDouble(static_cast<double>(frames - 1) / rate)).get());
            return false;
        }
        *frame = static_cast<Py_ssize_t>(at);
        return true;
    }
    if (!PyIndex_Check(time)) {
        PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: %s is not an int (got %s)%s", caller, i, what,
                     Py_TYPE(time)->tp_name, object ? "; times in seconds need midi_seconds=True" : "");
        return false;
    }
    // Past the range of Py_ssize_t counts as outside too.
    *frame = PyNumber_AsSsize_t(time, nullptr);
    if (*frame == -1 && PyErr_Occurred()) return false;
    if (*frame < 0 || *frame >= frames) {
        PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: %s %zd is outside 0..%zd", caller, i, what, *frame,
                     frames - 1);
        return false;
    }
    return true;
}

// A SysEx message: F0, data bytes (below 80), F7, at most kMaxSysexBytes.
bool check_sysex(const unsigned char* data, Py_ssize_t size, Py_ssize_t i, const char* caller) {
    if (static_cast<std::size_t>(size) > kMaxSysexBytes) {
        PyErr_Format(PyExc_ValueError,
                     "%s: MIDI event %zd: a SysEx message is at most %zu bytes, "
                     "this one is %zd",
                     caller, i, kMaxSysexBytes, size);
        return false;
    }
    if (size < 2 || data[size - 1] != 0xF7) {
        PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: a SysEx message ends with F7", caller, i);
        return false;
    }
    for (Py_ssize_t k = 1; k + 1 < size; ++k)
        if (data[k] >= 0x80) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", data[k]);
            PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: SysEx byte %zd is %s; data bytes are below 80",
                         caller, i, k, hex);
            return false;
        }
    return true;
}

}  // namespace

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
    if (value == -1.0 && PyErr_Occurred()) return false;
    if (value >= 1.0 && value <= kMaxSamplerate) {
        *out = static_cast<float>(value);
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s: samplerate %R is outside 1..%d Hz", caller, rate,
                 static_cast<int>(kMaxSamplerate));
    return false;
}

bool parse_midi(PyObject* midi, Py_ssize_t frames, double rate, bool seconds, MidiEvents& out, const char* caller) {
    if (midi == Py_None) return true;
    // Anything iterable is read once; what is not (or fails so) is no sequence of pairs.
    Ref seq = Ref::steal(PySequence_Fast(midi, "midi"));
    if (!seq && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s: midi must be a sequence of (frame, bytes) pairs", caller);
    }
    // A tuple of its own: a message's bytes() or a time's __index__ may change a list it was given.
    if (seq && PyList_Check(seq.get())) seq = Ref::steal(PyList_AsTuple(seq.get()));
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<std::size_t> sysex_at;  // where each SysEx event's bytes start in out.sysex
    try {
        out.events.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
            Ref time, message;
            bool object = false;
            Py_ssize_t frame = 0;
            if (!split_event(item, i, time, message, &object, caller) ||
                !event_frame(time.get(), i, object, frames, rate, seconds, &frame, caller))
                return false;
            const bool is_bytes = PyBytes_Check(message.get());
            const Py_ssize_t size = is_bytes ? PyBytes_GET_SIZE(message.get())
                                             : PyByteArray_GET_SIZE(message.get());
            const auto* data = reinterpret_cast<const unsigned char*>(
                is_bytes ? PyBytes_AS_STRING(message.get()) : PyByteArray_AS_STRING(message.get()));
            VstTimedEvent event = {static_cast<VstInt32>(frame), static_cast<unsigned char>(size), {0, 0, 0}};
            if (size >= 1 && data[0] == 0xF0) {
                if (!check_sysex(data, size, i, caller)) return false;
                event.size = 0;
                event.sysex_size = static_cast<std::size_t>(size);
                sysex_at.push_back(out.sysex.size());
                out.sysex.insert(out.sysex.end(), data, data + size);
            } else if (size < 1 || size > 3) {
                PyErr_Format(PyExc_ValueError,
                             "%s: MIDI event %zd: a short message is 1 to 3 bytes, this one is %zd", caller, i,
                             size);
                return false;
            } else {
                std::memcpy(event.data, data, static_cast<std::size_t>(size));
            }
            out.events.push_back(event);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // The bytes have stopped moving: the SysEx events point into them now.
    std::size_t k = 0;
    for (VstTimedEvent& event : out.events)
        if (event.size == 0) event.sysex = out.sysex.data() + sysex_at[k++];
    return true;
}

namespace {

// Sound files read as (frames, channels): an array where only the second axis
// fits is refused (true, with the error set).
bool transposed(Py_ssize_t first, Py_ssize_t second, VstInt32 takes, const char* caller) {
    if (!(first > takes && second <= takes)) return false;
    PyErr_Format(PyExc_ValueError,
                 "%s: audio of shape (%zd, %zd) is (frames, channels); the plug-in takes "
                 "%d channels as (channels, frames): pass audio.T",
                 caller, first, second, takes);
    return true;
}

bool not_real(PyObject* audio, const char* caller) {
    Ref dtype = Ref::steal(PyObject_GetAttrString(audio, "dtype"));
    if (dtype)
        PyErr_Format(PyExc_TypeError, "%s: audio must be a real float or integer array, not %S", caller,
                     dtype.get());
    return false;
}

// A count of frames from frames= or seconds= (rounded to the nearest frame at rate).
bool length_given(const ProcessArgs& given, double rate, const char* caller, long long* out) {
    if (given.seconds == Py_None) {
        const Py_ssize_t n = PyIndex_Check(given.frames) ? PyNumber_AsSsize_t(given.frames, nullptr) : -1;
        if (n == -1 && PyErr_Occurred()) PyErr_Clear();
        if (n < 0 || n > INT_MAX) {
            PyErr_Format(PyExc_ValueError, "%s: frames must be an int of 0 to %d (got %R)", caller, INT_MAX,
                         given.frames);
            return false;
        }
        *out = n;
        return true;
    }
    const double s = PyUnicode_Check(given.seconds) ? -1.0 : PyFloat_AsDouble(given.seconds);
    if (s == -1.0 && PyErr_Occurred()) PyErr_Clear();
    const double n = s * rate;
    if (!(s >= 0.0 && n <= INT_MAX)) {
        PyErr_Format(PyExc_ValueError, "%s: seconds must be 0 to %R (got %R)", caller,
                     Ref::steal(PyFloat_FromDouble(std::floor(INT_MAX / rate))).get(), given.seconds);
        return false;
    }
    *out = std::llround(n);
    return true;
}

}  // namespace

void RenderAudio::release() {
    // A thread unwound at interpreter exit holds no lock: the view is left.
    if (held_ && !interpreter_finalizing()) PyBuffer_Release(&view_);
    held_ = false;
    input_ = SampleFrames();
}

// The array's header alone: its buffer asked with strides, which numpy gives
// for any layout without a copy.
bool RenderAudio::view(PyObject* audio, VstInt32 takes, const char* caller, const char* who) {
    PyTypeObject* ndarray = ndarray_type();
    if (!ndarray || !check_arg_type(audio, ndarray, "audio", false)) return false;
    if (PyObject_GetBuffer(audio, &view_, PyBUF_RECORDS_RO) < 0) {
        // numpy exports every real type; what it cannot export is none.
        PyErr_Clear();
        return not_real(audio, caller);
    }
    held_ = true;
    if (view_.ndim != 1 && view_.ndim != 2) {
        PyErr_SetString(PyExc_TypeError, "Float array required");
        return false;
    }
    const char* f = view_.format ? view_.format : "B";
    bool swapped = false;
    if (f[0] == '<' || f[0] == '>' || f[0] == '!' || f[0] == '=' || f[0] == '@') {
        const bool little = f[0] == '<', big = f[0] == '>' || f[0] == '!';
        const std::uint16_t one = 1;
        unsigned char low = 0;
        std::memcpy(&low, &one, 1);
        swapped = low == 1 ? big : little;
        ++f;
    }
    SampleType type = SampleType::f32;
    if (f[1] != 0 || !sample_type(f[0], static_cast<std::size_t>(view_.itemsize), &type))
        return not_real(audio, caller);
    const bool two = view_.ndim == 2;
    const Py_ssize_t channels = two ? view_.shape[0] : 1, length = two ? view_.shape[1] : view_.shape[0];
    if (two && transposed(channels, length, takes, caller)) return false;
    if (takes == 0 && channels > 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s: %s has no audio inputs: pass frames=n or seconds=s (and midi=) for the length "
                     "to render, not audio",
                     caller, who);
        return false;
    }
    if (channels > takes) {
        PyErr_Format(PyExc_ValueError, "%s: audio has %zd channels, %s takes %d", caller, channels, who, takes);
        return false;
    }
    input_.data = static_cast<const char*>(view_.buf);
    input_.channel_step = two ? view_.strides[0] : 0;
    input_.frame_step = view_.strides[two ? 1 : 0];
    input_.channels = static_cast<int>(channels);
    input_.frames = length;
    input_.type = type;
    input_.swapped = swapped;
    return true;
}

bool RenderAudio::read(const ProcessArgs& given, VstInt32 takes, double rate, long long tail_frames,
                       const char* caller, const char* who) {
    release();
    const bool length = given.frames != Py_None || given.seconds != Py_None;
    if (given.frames != Py_None && given.seconds != Py_None) {
        PyErr_Format(PyExc_TypeError, "%s: give frames or seconds, not both", caller);
        return false;
    }
    if (given.audio != Py_None && length) {
        PyErr_Format(PyExc_TypeError, "%s: give audio, or frames or seconds for a render without it, not both",
                     caller);
        return false;
    }
    if (given.audio == Py_None && !length) {
        PyErr_Format(PyExc_TypeError,
                     "%s: no audio: pass audio (channels, frames), or frames=n or seconds=s to render "
                     "that long without input",
                     caller);
        return false;
    }
    if (length) {
        long long n = 0;
        if (!length_given(given, rate, caller, &n)) return false;
        input_.frames = n;
    } else if (!view(given.audio, takes, caller, who)) {
        return false;
    }
    if (input_.frames + tail_frames > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "%s: %s %lld frames, at most %d are taken at once", caller,
                     length ? "a render of" : "audio has", input_.frames, static_cast<int>(INT_MAX - tail_frames));
        return false;
    }
    return true;
}

bool tail_window_seconds(PyObject* window, double* out, const char* caller) {
    *out = kTailWindowSeconds;
    if (!window) return true;
    const double s = PyUnicode_Check(window) ? -1.0 : PyFloat_AsDouble(window);
    if (s == -1.0 && PyErr_Occurred()) PyErr_Clear();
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
    if (!(s >= 0.0 && s <= kMaxTailSeconds)) {
        PyErr_Format(PyExc_ValueError, "%s: tail must be 0 to %d seconds or 'auto' (got %R)", caller,
                     static_cast<int>(kMaxTailSeconds), tail);
        return false;
    }
    *out = s;
    return true;
}

}  // namespace sondrel

namespace sondrel {
namespace {

// The parameter a key of the automation names: its index, or its name as the
// parameter methods take it.
bool automation_param(PyObject* self, PyObject* key, const char* fullname, VstInt32 count, VstInt32* index) {
    // A name is looked up as the parameter methods look it up.
    if (PyUnicode_Check(key)) return param_index(self, key, fullname, index);
    if (!PyIndex_Check(key)) {
        PyErr_Format(PyExc_TypeError, "VstPlugin.%s: automation keys are parameter indexes or names (got %s)",
                     vstplugin_method(fullname), Py_TYPE(key)->tp_name);
        return false;
    }
    const Py_ssize_t i = PyNumber_AsSsize_t(key, nullptr);
    if (i == -1 && PyErr_Occurred()) return false;
    if (i < 0 || i >= count) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.%s: automation of param %R: the plug-in has params 0..%d",
                     vstplugin_method(fullname), key, count - 1);
        return false;
    }
    *index = static_cast<VstInt32>(i);
    return true;
}

// A value of a curve: finite, within 0..1. given: what the caller wrote, when not v.
bool curve_value(double v, PyObject* given, const char* caller, PyObject* what, long long frame, float* out) {
    if (check_param(v, true) != ParamValue::ok) {
        Ref shown = given ? Ref::borrow(given) : Ref::steal(PyFloat_FromDouble(v));
        if (!shown) return false;
        PyErr_Format(PyExc_ValueError, "%s: automation of %U: value %R at frame %lld is not a number within 0..1",
                     caller, what, shown.get(), frame);
        return false;
    }
    *out = static_cast<float>(v);
    return true;
}

// A pair is a tuple or a list of two: a curve whose first item is one is a list of breakpoints.
bool is_pair(PyObject* item) { return (PyTuple_Check(item) || PyList_Check(item)) && PySequence_Size(item) == 2; }

bool breakpoints(const char* caller, PyObject* what, PyObject* seq, std::vector<AutomationPoint>& points) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    try {
        points.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
        if (!is_pair(item)) {
            PyErr_Format(PyExc_ValueError, "%s: automation of %U: breakpoint %zd is not a (frame, value) pair",
                         caller, what, i);
            return false;
        }
        Ref pair = Ref::steal(PySequence_Fast(item, "a pair"));
        if (!pair) return false;
        PyObject* frame_obj = PySequence_Fast_GET_ITEM(pair.get(), 0);
        PyObject* value_obj = PySequence_Fast_GET_ITEM(pair.get(), 1);
        const Py_ssize_t frame = PyIndex_Check(frame_obj) ? PyNumber_AsSsize_t(frame_obj, nullptr) : -1;
        if (frame == -1 && PyErr_Occurred()) return false;
        if (frame < 0) {
            PyErr_Format(PyExc_ValueError,
                         "%s: automation of %U: breakpoint %zd: frame %R is not an int of 0 or more", caller, what,
                         i, frame_obj);
            return false;
        }
        if (!points.empty() && frame < points.back().frame) {
            PyErr_Format(PyExc_ValueError,
                         "%s: automation of %U: breakpoint %zd: frame %zd comes "
                         "before frame %lld of the one before (frames must not decrease)",
                         caller, what, i, frame, points.back().frame);
            return false;
        }
        const double v = PyNumber_Check(value_obj) ? PyFloat_AsDouble(value_obj) : -1.0;
        if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
        float value = 0.0f;
        if (!curve_value(v, value_obj, caller, what, frame, &value)) return false;
        points.push_back(AutomationPoint{frame, value});
    }
    return true;
}

// One value a frame, through numpy as a contiguous float32 array (the array
// itself when it is one), kept in `array` for the render to read.
bool per_frame(const char* caller, PyObject* what, PyObject* curve, Py_ssize_t frames, Ref& array,
               const float** values) {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref as_array = Ref::steal(numpy ? PyObject_GetAttrString(numpy.get(), "ascontiguousarray") : nullptr);
    Ref call_args = Ref::steal(as_array ? Py_BuildValue("(O)", curve) : nullptr);
    Ref call_kwds = Ref::steal(call_args ? Py_BuildValue("{s:s}", "dtype", "float32") : nullptr);
    if (!call_kwds) return false;
    array = Ref::steal(PyObject_Call(as_array.get(), call_args.get(), call_kwds.get()));
    if (!array) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "%s: automation of %U: a curve is values, one a frame, or "
                     "(frame, value) breakpoints (got %s)",
                     caller, what, Py_TYPE(curve)->tp_name);
        return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return false;
    const int ndim = view.ndim;
    const Py_ssize_t n = ndim == 1 ? view.shape[0] : -1;
    const auto* v = static_cast<const float*>(view.buf);
    PyBuffer_Release(&view);  // the array, kept, still holds the values
    if (ndim != 1) {
        PyErr_Format(PyExc_ValueError,
                     "%s: automation of %U: a curve of one value a frame is one-dimensional (got %d dimensions)",
                     caller, what, ndim);
        return false;
    }
    if (n != frames) {
        PyErr_Format(PyExc_ValueError,
                     "%s: automation of %U: a curve of one value a frame has "
                     "one for each of the audio's %zd frames (got %zd)",
                     caller, what, frames, n);
        return false;
    }
    // A plain loop over a long curve; the message comes from the first value
    // out of range, as the caller wrote it.
    // By their bits, which vectorizes: 0 to 1 are the patterns up to 1.0f's, and -0.0f.
    unsigned bad = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, v + i, sizeof bits);
        bad |= static_cast<unsigned>(bits > 0x3f800000u) & static_cast<unsigned>(bits != 0x80000000u);
    }
    for (Py_ssize_t i = 0; bad && i < n; ++i) {
        if (v[i] >= 0.0f && v[i] <= 1.0f) continue;
        Ref given = Ref::steal(PySequence_GetItem(curve, i));
        const double exact = given ? PyFloat_AsDouble(given.get()) : -1.0;
        if (!given || (exact == -1.0 && PyErr_Occurred())) PyErr_Clear();
        float unused = 0.0f;
        curve_value(given && !PyErr_Occurred() && exact == exact ? exact : v[i], nullptr, caller, what, i, &unused);
        return false;
    }
    *values = v;
    return true;
}

}  // namespace

bool parse_automation_step(PyObject* step, const char* caller, VstInt32* out) {
    *out = kAutomationStep;
    if (!step) return true;
    const Py_ssize_t s = PyIndex_Check(step) ? PyNumber_AsSsize_t(step, nullptr) : -1;
    if (s == -1 && PyErr_Occurred()) PyErr_Clear();
    if (s < 1 || s > kMaxAutomationStep) {
        PyErr_Format(PyExc_ValueError, "%s: automation_step must be 1 to %d frames (got %R)", caller,
                     kMaxAutomationStep, step);
        return false;
    }
    *out = static_cast<VstInt32>(s);
    return true;
}

Ref automation_items(PyObject* automation, const char* caller, const char* shape) {
    if (!PyMapping_Check(automation) || PySequence_Check(automation)) {
        PyErr_Format(PyExc_TypeError, "%s: automation must be a dict %s (got %s)", caller, shape,
                     Py_TYPE(automation)->tp_name);
        return Ref();
    }
    return Ref::steal(PyMapping_Items(automation));
}

bool parse_curve(PyObject* curve, const char* caller, PyObject* what, Py_ssize_t frames, VstInt32 param,
                 AutomationSchedule& out, std::vector<Ref>& keep) {
    bool added = true;
    try {
        // Breakpoints are a list or tuple of pairs; anything else is values, one a frame.
        Ref seq = Ref::steal((PyList_Check(curve) || PyTuple_Check(curve)) ? PySequence_Fast(curve, "") : nullptr);
        if (seq && PySequence_Fast_GET_SIZE(seq.get()) == 0) {
            PyErr_Format(PyExc_ValueError, "%s: automation of %U: the curve is empty", caller, what);
            return false;
        }
        if (seq && is_pair(PySequence_Fast_GET_ITEM(seq.get(), 0))) {
            std::vector<AutomationPoint> points;
            if (!breakpoints(caller, what, seq.get(), points)) return false;
            added = out.add_points(param, points.data(), points.size());
        } else {
            Ref array;
            const float* values = nullptr;
            if (!per_frame(caller, what, curve, frames, array, &values)) return false;
            keep.push_back(std::move(array));
            added = out.add_frames_borrowed(param, values, static_cast<std::size_t>(frames));
        }
    } catch (const std::bad_alloc&) {
        added = false;
    }
    if (!added) PyErr_NoMemory();
    return added;
}

bool parse_automation(PyObject* self, const char* fullname, PyObject* automation, PyObject* step, Py_ssize_t frames,
                      VstInt32 num_params, AutomationSchedule& out, std::vector<Ref>& keep, VstInt32* step_out) {
    const char* method = vstplugin_method(fullname);
    char caller[96];
    std::snprintf(caller, sizeof caller, "VstPlugin.%s", method);
    if (!parse_automation_step(step, caller, step_out)) return false;
    if (!automation || automation == Py_None) return true;
    Ref items = automation_items(automation, caller, "{param: curve}");
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    std::vector<VstInt32> seen;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyList_GET_ITEM(items.get(), k);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* curve = PyTuple_GET_ITEM(item, 1);
        VstInt32 index = 0;
        if (!automation_param(self, key, fullname, num_params, &index)) return false;
        // Two keys may name one parameter (an index and its name).
        if (std::find(seen.begin(), seen.end(), index) != seen.end()) {
            PyErr_Format(PyExc_ValueError, "%s: automation of param %R: param %d is automated twice", caller, key,
                         index);
            return false;
        }
        Ref what = Ref::steal(PyUnicode_FromFormat("param %R", key));
        if (!what) return false;
        try {
            seen.push_back(index);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        if (!parse_curve(curve, caller, what.get(), frames, index, out, keep)) return false;
    }
    return true;
}

}  // namespace sondrel
