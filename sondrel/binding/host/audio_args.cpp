// The audio of whole-recording calls, read from Python where it lies and checked.
#include "binding/host/audio_args.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace sondrel {

namespace {

// Sound files read as (frames, channels): an array where only the second axis
// fits is refused (true, with the error set).
bool transposed(Py_ssize_t first, Py_ssize_t second, std::int32_t takes, const char* caller) {
    // With takes 2, shape (48000, 2) is refused here and (2, 48000) passes; (4, 3) passes too, to
    // be refused in view() for its channel count.
    if (!(first > takes && second <= takes)) return false;
    PyErr_Format(PyExc_ValueError,
                 "%s: audio of shape (%zd, %zd) is (frames, channels); the plug-in takes "
                 "%d channels as (channels, frames): pass audio.T",
                 caller, first, second, takes);
    return true;
}

// The result is false in every case so that view() can return it directly; if the dtype lookup
// fails, that exception is the one raised.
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
        // With no exception type given, an int too large for Py_ssize_t is clipped instead of
        // raising, so the range check refuses it; a value that is no int becomes -1 and gets the
        // same message.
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
    // The condition is negated so that NaN, which fails both comparisons, is refused. At a rate of
    // 48000, 0.5 seconds gives 24000 frames and the limit shown is floor(2147483647 / 48000) =
    // 44739 seconds.
    if (!(s >= 0.0 && n <= INT_MAX)) {
        PyErr_Format(PyExc_ValueError, "%s: seconds must be 0 to %R (got %R)", caller,
                     Ref::steal(PyFloat_FromDouble(std::floor(INT_MAX / rate))).get(), given.seconds);
        return false;
    }
    *out = std::llround(n);
    return true;
}

}  // namespace

// read() calls this first, so one object can read again; input_ is reset with the view because its
// data points into that buffer.
void RenderAudio::release() {
    // A thread unwound at interpreter exit holds no lock: the view is left.
    if (held_ && !interpreter_finalizing()) PyBuffer_Release(&view_);
    held_ = false;
    input_ = SampleFrames();
}

// The array's header alone: its buffer asked with strides, which numpy gives
// for any layout without a copy.
bool RenderAudio::view(PyObject* audio, std::int32_t takes, const char* caller, const char* who) {
    PyTypeObject* ndarray = ndarray_type();
    if (!ndarray || !check_arg_type(audio, ndarray, "audio", false)) return false;
    if (PyObject_GetBuffer(audio, &view_, PyBUF_RECORDS_RO) < 0) {
        // numpy exports every real type; what it cannot export is none.
        PyErr_Clear();
        return not_real(audio, caller);
    }
    // Set before the checks, so an array refused below is still let go by the destructor or the
    // next read().
    held_ = true;
    if (view_.ndim != 1 && view_.ndim != 2) {
        PyErr_SetString(PyExc_TypeError, "Float array required");
        return false;
    }
    // The buffer protocol takes a missing format as unsigned bytes.
    const char* f = view_.format ? view_.format : "B";
    bool swapped = false;
    if (f[0] == '<' || f[0] == '>' || f[0] == '!' || f[0] == '=' || f[0] == '@') {
        const bool little = f[0] == '<', big = f[0] == '>' || f[0] == '!';
        const std::uint16_t one = 1;
        unsigned char low = 0;
        std::memcpy(&low, &one, 1);
        // On a little-endian machine the low byte of 1 comes first, so '>' and '!' mean swapped
        // there, and '<' does on a big-endian one. ">f" thus becomes 'f' with swapped true.
        swapped = low == 1 ? big : little;
        ++f;
    }
    SampleType type = SampleType::f32;
    // Just one letter may be left: a complex type such as "Zf" has two. The item size goes along
    // because a letter like 'l' differs in size between platforms.
    if (f[1] != 0 || !sample_type(f[0], static_cast<std::size_t>(view_.itemsize), &type))
        return not_real(audio, caller);
    const bool two = view_.ndim == 2;
    const Py_ssize_t channels = two ? view_.shape[0] : 1, length = two ? view_.shape[1] : view_.shape[0];
    // This comes before the channel checks, so a (48000, 2) array gets the advice to transpose and
    // not a complaint about 48000 channels.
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
    // Strides are in bytes and may be negative. A C-ordered float32 array of shape (2, 48000)
    // gives 192000 from channel to channel and 4 from frame to frame; a one-dimensional array has
    // a single channel and needs no channel step.
    input_.channel_step = two ? view_.strides[0] : 0;
    input_.frame_step = view_.strides[two ? 1 : 0];
    input_.channels = static_cast<int>(channels);
    input_.frames = length;
    input_.type = type;
    input_.swapped = swapped;
    return true;
}

bool RenderAudio::read(const ProcessArgs& given, std::int32_t takes, double rate, long long tail_frames,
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
        // Only the length is set: no view is held and the other fields stay as release() left
        // them.
        input_.frames = n;
    } else if (!view(given.audio, takes, caller, who)) {
        return false;
    }
    // The tail counts against the limit: with 48000 tail frames, at most 2147435647 are left for
    // the recording.
    if (input_.frames + tail_frames > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "%s: %s %lld frames, at most %d are taken at once", caller,
                     length ? "a render of" : "audio has", input_.frames, static_cast<int>(INT_MAX - tail_frames));
        return false;
    }
    return true;
}

}  // namespace sondrel
