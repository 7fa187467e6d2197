// The MIDI events of whole-recording calls, read from Python and checked.
#include "binding/host/midi_args.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace sondrel {

namespace {

// The time and the message of event i: a (time, bytes) pair, or an object with
// .time and .bytes() (message then holds a new bytes object).
bool split_event(PyObject* item, Py_ssize_t i, Ref& time, Ref& message, bool* object, const char* caller) {
    *object = false;
    // A tuple or list of any other length, such as (0, b, c), falls past this test and is reported
    // below as no pair.
    if ((PyTuple_Check(item) || PyList_Check(item)) && PySequence_Fast_GET_SIZE(item) == 2) {
        time = Ref::borrow(PySequence_Fast_GET_ITEM(item, 0));
        message = Ref::borrow(PySequence_Fast_GET_ITEM(item, 1));
        if (PyBytes_Check(message.get()) || PyByteArray_Check(message.get())) return true;
        PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: message is not bytes (got %s)", caller, i,
                     Py_TYPE(message.get())->tp_name);
        return false;
    }
    // A tuple or list that gets here is not a pair, so no attribute is looked up: method stays
    // null with no exception set, and the message below is used.
    Ref method = Ref::steal(PyTuple_Check(item) || PyList_Check(item) ? nullptr
                                                                      : PyObject_GetAttrString(item, "bytes"));
    time = Ref::steal(method ? PyObject_GetAttrString(item, "time") : nullptr);
    if (!time || !PyCallable_Check(method.get())) {
        // PyErr_Occurred comes first because PyErr_ExceptionMatches needs an exception to be set,
        // and there is none for a tuple or for a bytes attribute that can't be called. An error
        // other than AttributeError, say one raised by a property, reaches the script as it is.
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd is not a (frame, bytes) pair", caller, i);
        return false;
    }
    *object = true;
    Ref given = Ref::steal(PyObject_CallNoArgs(method.get()));
    if (!given) return false;
    // A list of ints such as [144, 60, 100] becomes three bytes. ValueError here means an int that
    // fits no byte.
    message = Ref::steal(PyBytes_FromObject(given.get()));
    if (message) return true;
    // Must be read before PyErr_Clear, which leaves nothing to match.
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
        // -1.0 is also a legal result, so only a set exception tells a failed conversion from a
        // time of -1 s, which goes on to the range check.
        if (s == -1.0 && PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError, "%s: MIDI event %zd: time is not a number of seconds (got %s)", caller, i,
                         Py_TYPE(time)->tp_name);
            return false;
        }
        // The range is tested on the rounded frame. At rate 48000 with 48000 frames, 0.99999 s
        // gives 47999.52, rounds to 48000 and is refused, while -0.00001 s gives -0.48, rounds to
        // zero and is taken as frame 0.
        const double at = std::round(s * rate);
        // Written as a negation so that NaN, which fails every comparison, is refused too. The
        // cast below then sees only values a frame can hold.
        if (!(at >= 0.0 && at < static_cast<double>(frames))) {
            PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: time %R s is outside the audio's 0..%R s", caller,
                         i, time, Ref::steal(PyFloat_FromDouble(static_cast<double>(frames - 1) / rate)).get());
            return false;
        }
        *frame = static_cast<Py_ssize_t>(at);
        return true;
    }
    // Floats have no __index__, so even 2.0 is refused here.
    if (!PyIndex_Check(time)) {
        PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: %s is not an int (got %s)%s", caller, i, what,
                     Py_TYPE(time)->tp_name, object ? "; times in seconds need midi_seconds=True" : "");
        return false;
    }
    // Past the range of Py_ssize_t counts as outside too.
    *frame = PyNumber_AsSsize_t(time, nullptr);
    // With a null exception argument an int too large is clipped instead of raising, and the range
    // check below refuses it. An exception at this point therefore comes from __index__ itself.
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
    // The shortest message accepted is F0 F7, with no data bytes at all.
    if (size < 2 || data[size - 1] != 0xF7) {
        PyErr_Format(PyExc_ValueError, "%s: MIDI event %zd: a SysEx message ends with F7", caller, i);
        return false;
    }
    // Skips the F0 at the start and the F7 at the end: for F0 7E 7F F7, k takes 1 and 2. A second
    // F7 in the middle is refused like any other byte from 80 up.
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

// Splits, times and copies each event in turn, keeping the order given without sorting. out must
// come in empty, because the SysEx offsets are matched to its events by position at the end. After
// a failure it may still hold the events read before the bad one.
bool parse_midi(PyObject* midi, Py_ssize_t frames, double rate, bool seconds, MidiEvents& out, const char* caller) {
    if (midi == Py_None) return true;
    // Anything iterable is read once; what is not (or fails so) is no sequence of pairs.
    Ref seq = Ref::steal(PySequence_Fast(midi, "midi"));
    // Only TypeError is reworded; whatever else an iterator raises passes through.
    if (!seq && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s: midi must be a sequence of (frame, bytes) pairs", caller);
    }
    // A tuple of its own: a message's bytes() or a time's __index__ may change a list it was given.
    if (seq && PyList_Check(seq.get())) seq = Ref::steal(PyList_AsTuple(seq.get()));
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<std::size_t> sysex_at;  // where each SysEx event's bytes start in out.sysex
    // Growing the vectors may throw, and a C++ exception must not run on into the interpreter, so
    // it becomes a MemoryError.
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
            // Taken only after event_frame, since a time's __index__ or __float__ can run script
            // code that resizes a bytearray and moves its storage. No script code runs between
            // here and the copy.
            const bool is_bytes = PyBytes_Check(message.get());
            const Py_ssize_t size = is_bytes ? PyBytes_GET_SIZE(message.get())
                                             : PyByteArray_GET_SIZE(message.get());
            const auto* data = reinterpret_cast<const unsigned char*>(
                is_bytes ? PyBytes_AS_STRING(message.get()) : PyByteArray_AS_STRING(message.get()));
            // A length above 255 wraps in this cast (300 gives 44), but such an event either has
            // its size set to 0 as SysEx or is refused; a short message's 1 to 3 fits.
            TimedEvent event = {static_cast<std::int32_t>(frame), static_cast<unsigned char>(size), {0, 0, 0}};
            if (size >= 1 && data[0] == 0xF0) {
                if (!check_sysex(data, size, i, caller)) return false;
                // Size 0 marks the event as SysEx for the last loop; no short message can have it.
                event.size = 0;
                event.sysex_size = static_cast<std::size_t>(size);
                // An offset, not a pointer, because a later insert may reallocate out.sysex.
                // Messages of 6 and 4 bytes get offsets 0 and 6.
                sysex_at.push_back(out.sysex.size());
                out.sysex.insert(out.sysex.end(), data, data + size);
            } else if (size < 1 || size > 3) {
                PyErr_Format(PyExc_ValueError,
                             "%s: MIDI event %zd: a short message is 1 to 3 bytes, this one is %zd", caller, i,
                             size);
                return false;
            } else {
                // Bytes not given stay 0: C0 05 is stored as C0 05 00.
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
    // k moves on only at SysEx events, in the order their offsets were pushed. From here on
    // out.sysex must not grow, and a copy of out would have events pointing into the original's
    // bytes.
    for (TimedEvent& event : out.events)
        if (event.size == 0) event.sysex = out.sysex.data() + sysex_at[k++];
    return true;
}

}  // namespace sondrel
