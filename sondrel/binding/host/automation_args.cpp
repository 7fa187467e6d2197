// The automation of whole-recording calls, read from Python and checked.
#include "binding/host/automation_args.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "binding/host/param_keys.h"
#include "binding/host/plugin_args.h"
#include "native/processor/param_value.h"

namespace sondrel {
namespace {

// Re-raises the error of a link's parameter lookup, its text led by the
// chain's automation key instead of the plug-in's method.
void as_key_error(const AutomationKey& at) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    Ref args = Ref::steal(v ? PyObject_GetAttrString(v.get(), "args") : nullptr);
    PyObject* text = args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1
                         ? PyTuple_GET_ITEM(args.get(), 0)
                         : nullptr;
    const char* given = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr;
    // Keeps the text from its first colon on: "A.b: no such name" gives ": no such name", which is
    // then put after the chain's caller, key and owner. The pointer lies within a string that args
    // keeps alive.
    const char* rest = given ? std::strchr(given, ':') : nullptr;
    // Without a single text argument holding a colon, the error goes back as it was. PyErr_Clear
    // drops whatever the steps above raised, and release() hands over the references because
    // PyErr_Restore steals them.
    if (!rest || !t) {
        PyErr_Clear();
        PyErr_Restore(t.release(), v.release(), tb.release());
        return;
    }
    PyErr_Format(t.get(), "%s: automation of %s%R: %s%s", at.caller, at.shown, at.key, at.owner, rest);
}

// A value of a curve: finite, within 0..1. given: what the caller wrote, when not v.
bool curve_value(double v, PyObject* given, const char* caller, PyObject* what, long long frame, float* out) {
    // The double is checked before it is narrowed: a breakpoint value of 1.00000001 is refused
    // although it would round to 1.0f.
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

// seq must come from PySequence_Fast, as the macros used on it check nothing; points must come in
// empty, since its last entry is taken as the breakpoint before.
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
        // A frame that is no integer becomes -1 and gets the message below; an error raised by the
        // conversion itself is passed on.
        const Py_ssize_t frame = PyIndex_Check(frame_obj) ? PyNumber_AsSsize_t(frame_obj, nullptr) : -1;
        if (frame == -1 && PyErr_Occurred()) return false;
        if (frame < 0) {
            PyErr_Format(PyExc_ValueError,
                         "%s: automation of %U: breakpoint %zd: frame %R is not an int of 0 or more", caller, what,
                         i, frame_obj);
            return false;
        }
        // Equal frames pass: (100, 0.0) followed by (100, 1.0) is accepted, while frame 99 after
        // frame 100 is refused.
        if (!points.empty() && frame < points.back().frame) {
            PyErr_Format(PyExc_ValueError,
                         "%s: automation of %U: breakpoint %zd: frame %zd comes "
                         "before frame %lld of the one before (frames must not decrease)",
                         caller, what, i, frame, points.back().frame);
            return false;
        }
        // Whatever gives no number ends as -1.0, which the range check refuses, so one message
        // serves both cases and shows the object as written.
        const double v = PyNumber_Check(value_obj) ? PyFloat_AsDouble(value_obj) : -1.0;
        if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
        float value = 0.0f;
        if (!curve_value(v, value_obj, caller, what, frame, &value)) return false;
        // Needs no handler for bad_alloc: the reserve above made room for n points and each pass
        // adds one.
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
        // Only the two errors that mean unusable data are reworded; others, such as MemoryError,
        // pass through.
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
    // numpy makes a bare number an array of length 1, so a curve of 0.5 gets past the dimension
    // check and is refused by the count, unless the audio has one frame.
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
    // Non-negative floats sort as their bits do: 0.5f is 0x3f000000 and passes, 1.5f is 0x3fc00000
    // and does not. Negative numbers have the top bit set, and infinity and NaN start at
    // 0x7f800000, so they land above the limit as well. Using & and not && keeps the loop free of
    // branches.
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, v + i, sizeof bits);
        bad |= static_cast<unsigned>(bits > 0x3f800000u) & static_cast<unsigned>(bits != 0x80000000u);
    }
    for (Py_ssize_t i = 0; bad && i < n; ++i) {
        if (v[i] >= 0.0f && v[i] <= 1.0f) continue;
        // Goes back to the caller's own item, so that 1.1 is shown as 1.1 and not as the float32
        // 1.100000023841858. If the item cannot be read or is NaN, the converted value is shown.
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

// Empty, with an exception set, when the string cannot be made; check it before giving it to a %U
// message.
Ref AutomationKey::what() const { return Ref::steal(PyUnicode_FromFormat("%s%R", shown, key)); }

// The result is false in every case, so the caller can return it directly. Without a link the two
// middle strings are empty, giving "param 3 is automated twice"; with one, the owner stands before
// "param".
bool AutomationKey::twice(std::int32_t index) const {
    PyErr_Format(PyExc_ValueError, "%s: automation of %s%R: %s%sparam %d is automated twice", caller, shown, key,
                 of_link ? owner : "", of_link ? " " : "", index);
    return false;
}

bool automation_param(PyObject* plugin, PyObject* param, std::int32_t count, const AutomationKey& at,
                      std::int32_t* index) {
    if (PyUnicode_Check(param)) {
        if (param_index(plugin, param, at.lookup, index)) return true;
        // A link's failed lookup is reworded to name the chain's key; otherwise the error from
        // param_index stands.
        if (at.of_link) as_key_error(at);
        return false;
    }
    if (!PyIndex_Check(param)) {
        if (at.of_link)
            PyErr_Format(PyExc_TypeError, "%s: automation of %s%R: param must be an index or a name (got %s)",
                         at.caller, at.shown, at.key, Py_TYPE(param)->tp_name);
        else
            PyErr_Format(PyExc_TypeError, "%s: automation keys are parameter indexes or names (got %s)", at.caller,
                         Py_TYPE(param)->tp_name);
        return false;
    }
    // Negative indexes do not count from the end, and an int too large for Py_ssize_t is clipped,
    // so the range check refuses both. With a count of 8, 0 to 7 pass.
    const Py_ssize_t i = PyNumber_AsSsize_t(param, nullptr);
    if (i == -1 && PyErr_Occurred()) return false;
    if (i < 0 || i >= count) {
        PyErr_Format(PyExc_ValueError, "%s: automation of %s%R: %s has params 0..%d", at.caller, at.shown, at.key,
                     at.owner, count - 1);
        return false;
    }
    *index = static_cast<std::int32_t>(i);
    return true;
}

bool parse_automation_step(PyObject* step, const char* caller, std::int32_t* out) {
    *out = kAutomationStep;
    // An omitted step keeps the default written above. None is an object without an index, so it
    // becomes -1 and is refused.
    if (!step) return true;
    const Py_ssize_t s = PyIndex_Check(step) ? PyNumber_AsSsize_t(step, nullptr) : -1;
    if (s == -1 && PyErr_Occurred()) PyErr_Clear();
    if (s < 1 || s > kMaxAutomationStep) {
        PyErr_Format(PyExc_ValueError, "%s: automation_step must be 1 to %d frames (got %R)", caller,
                     kMaxAutomationStep, step);
        return false;
    }
    *out = static_cast<std::int32_t>(s);
    return true;
}

Ref automation_items(PyObject* automation, const char* caller, const char* shape) {
    // Lists and strings pass PyMapping_Check too, so the sequence test is what keeps them out. It
    // is false for a dict and its subclasses but true for other Python classes with __getitem__,
    // which are refused as well.
    if (!PyMapping_Check(automation) || PySequence_Check(automation)) {
        PyErr_Format(PyExc_TypeError, "%s: automation must be a dict %s (got %s)", caller, shape,
                     Py_TYPE(automation)->tp_name);
        return Ref();
    }
    // This is a new list, so Python code run while the curves are parsed can change the dict
    // without disturbing the loop over its items.
    return Ref::steal(PyMapping_Items(automation));
}

// param must already be a resolved index. keep must live as long as out is read, because a
// per-frame curve is used in place.
bool parse_curve(PyObject* curve, const char* caller, PyObject* what, Py_ssize_t frames, std::int32_t param,
                 AutomationSchedule& out, std::vector<Ref>& keep) {
    bool added = true;
    try {
        // Breakpoints are a list or tuple of pairs; anything else is values, one a frame.
        Ref seq = Ref::steal((PyList_Check(curve) || PyTuple_Check(curve)) ? PySequence_Fast(curve, "") : nullptr);
        if (seq && PySequence_Fast_GET_SIZE(seq.get()) == 0) {
            PyErr_Format(PyExc_ValueError, "%s: automation of %U: the curve is empty", caller, what);
            return false;
        }
        // The first item decides: [(0, 0.0), (100, 1.0)] is breakpoints, [0.0, 0.5] is values. A
        // numpy array of shape (n, 2) is neither list nor tuple, so it goes to per_frame and is
        // refused for its two dimensions.
        if (seq && is_pair(PySequence_Fast_GET_ITEM(seq.get(), 0))) {
            std::vector<AutomationPoint> points;
            if (!breakpoints(caller, what, seq.get(), points)) return false;
            added = out.add_points(param, points.data(), points.size());
        } else {
            Ref array;
            const float* values = nullptr;
            if (!per_frame(caller, what, curve, frames, array, &values)) return false;
            // The owner is stored before the pointer is handed on: if push_back throws, out has
            // not been given a pointer to values about to be freed. Moving the Ref leaves the
            // values where they are.
            keep.push_back(std::move(array));
            added = out.add_frames_borrowed(param, values, static_cast<std::size_t>(frames));
        }
    } catch (const std::bad_alloc&) {
        added = false;
    }
    // A false from either add call is reported as out of memory, like a bad_alloc caught above.
    if (!added) PyErr_NoMemory();
    return added;
}

// No automation is a success that adds nothing. A failure part-way leaves the curves already added
// in out and keep, so after false the schedule is incomplete.
bool parse_automation(PyObject* self, Method method, PyObject* automation, Py_ssize_t frames,
                      std::int32_t num_params, AutomationSchedule& out, std::vector<Ref>& keep) {
    const char* caller = method.shown();
    if (!automation || automation == Py_None) return true;
    Ref items = automation_items(automation, caller, "{param: curve}");
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    std::vector<std::int32_t> seen;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyList_GET_ITEM(items.get(), k);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* curve = PyTuple_GET_ITEM(item, 1);
        const AutomationKey at{caller, method, key, "param ", "the plug-in", false};
        std::int32_t index = 0;
        if (!automation_param(self, key, num_params, at, &index)) return false;
        // Two keys may name one parameter (an index and its name).
        if (std::find(seen.begin(), seen.end(), index) != seen.end()) return at.twice(index);
        Ref what = at.what();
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
