/*
 * Turns Python arguments about sound into plain C++ values, and raises a Python exception when one
 * can't be used. One table of value types serves in both directions: dtype names and buffer
 * formats are looked up in it, and new arrays take their dtype from it. Rows pins an array's
 * buffer and derives the row pointers from it, so the pointers may be used only between a
 * successful acquire and release. SoundPath likewise needs a successful take before its bytes or
 * name are read. Failures come back as false or null with the exception set, so callers only have
 * to return.
 */
#include "binding/audio/sound_arrays.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>

namespace sondrel {
namespace {

// libsndfile and libsoxr take rates up to this, as a plug-in does.
constexpr double kMaxSoundRate = 768000.0;

struct TypeName {
    const char* name;
    const char* buffer_format;  // the buffer protocol's code for the values
    SampleType type;
};
constexpr TypeName kTypes[] = {
    {"float32", "f", SampleType::float32},
    {"float64", "d", SampleType::float64},
    {"int16", "h", SampleType::int16},
    {"int32", "i", SampleType::int32},
};

const TypeName& entry(SampleType type) {
    const auto* found = std::find_if(std::begin(kTypes), std::end(kTypes),
                                     [&](const TypeName& t) { return t.type == type; });
    // A type missing from the table is treated as the first entry, float32, so a new SampleType
    // needs its own row there.
    return found == std::end(kTypes) ? kTypes[0] : *found;
}

// A buffer format names its byte order first when it gives one ("<f").
const TypeName* entry_for_format(const char* format) {
    if (!format) return nullptr;
    // Just one prefix is skipped: "<f" becomes "f" and matches float32, while ">f" is compared
    // whole, matches nothing and is refused by acquire.
    if (format[0] == '@' || format[0] == '=' || format[0] == '<') ++format;
    for (const TypeName& t : kTypes)
        if (std::strcmp(format, t.buffer_format) == 0) return &t;
    return nullptr;
}

}  // namespace

bool sample_type_named(PyObject* name, const char* caller, SampleType* out) {
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    for (const TypeName& t : kTypes)
        if (text && std::strcmp(text, t.name) == 0) {
            *out = t.type;
            return true;
        }
    // PyUnicode_AsUTF8 can fail on a str with lone surrogates; its exception is dropped so that
    // the ValueError takes its place. A name that is no str gets here with null text.
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s: dtype must be 'float32', 'float64', 'int16' or 'int32', not %R", caller,
                 name);
    return false;
}

// The values are uninitialised, as numpy.empty leaves them, so the caller must fill every row.
PyObject* new_rows(Py_ssize_t channels, Py_ssize_t frames, SampleType type) {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref empty = Ref::steal(numpy ? PyObject_GetAttrString(numpy.get(), "empty") : nullptr);
    if (!empty) return nullptr;
    return PyObject_CallFunction(empty.get(), "(nn)s", channels, frames, entry(type).name);
}

// Row c starts c * frames values into the block: with 100 frames of 4-byte values, row 2 starts at
// byte 800. The vector may throw std::bad_alloc, which callers must catch before returning to
// Python.
std::vector<void*> row_pointers(void* data, Py_ssize_t channels, Py_ssize_t frames, SampleType type) {
    std::vector<void*> rows(static_cast<std::size_t>(channels));
    auto* base = static_cast<unsigned char*>(data);
    for (Py_ssize_t c = 0; c < channels; ++c)
        rows[static_cast<std::size_t>(c)] = base + static_cast<std::size_t>(c) * static_cast<std::size_t>(frames) *
                                                       sample_bytes(type);
    return rows;
}

// May be called repeatedly, as held_ lets the buffer go just once. The channel and frame counts
// stay readable afterwards, but the row pointers must no longer be used.
void Rows::release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
}

// Call it on an object that holds no buffer, since view_ is overwritten.
bool Rows::acquire(PyObject* audio, const char* caller, bool floats_only) {
    PyTypeObject* ndarray = ndarray_type();
    if (!ndarray || !check_arg_type(audio, ndarray, "audio", false)) return false;
    // Any layout, once made C-contiguous; the values' type stays.
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    // numpy returns an already contiguous array as it is, so the rows may point into the caller's
    // own memory.
    Ref contiguous = Ref::steal(numpy ? PyObject_GetAttrString(numpy.get(), "ascontiguousarray") : nullptr);
    array_ = Ref::steal(contiguous ? PyObject_CallFunctionObjArgs(contiguous.get(), audio, nullptr) : nullptr);
    if (!array_ || PyObject_GetBuffer(array_.get(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return false;
    // Set before the checks below, so that a refused array's buffer is still released by the
    // destructor.
    held_ = true;
    const TypeName* found = entry_for_format(view_.format);
    if (!found || (floats_only && found->type != SampleType::float32 && found->type != SampleType::float64)) {
        Ref dtype = Ref::steal(PyObject_GetAttrString(audio, "dtype"));
        PyErr_Format(PyExc_TypeError, "%s: audio must be a float32 or float64%s array, not %S", caller,
                     floats_only ? "" : ", int16 or int32", dtype ? dtype.get() : Py_None);
        return false;
    }
    if (view_.ndim != 1 && view_.ndim != 2) {
        PyErr_Format(PyExc_ValueError, "%s: audio must be (channels, frames) or (frames,), not %d-dimensional",
                     caller, view_.ndim);
        return false;
    }
    type_ = found->type;
    channels_ = view_.ndim == 2 ? view_.shape[0] : 1;
    frames_ = view_.ndim == 2 ? view_.shape[1] : view_.shape[0];
    // More than 64 channels and fewer frames than channels: frames in the rows.
    if (channels_ > 64 && frames_ < channels_) {
        // Shape (44100, 2) is refused here, while (2, 44100) and (64, 2) pass.
        PyErr_Format(PyExc_ValueError, "%s: audio of shape (%zd, %zd) looks like (frames, channels); pass audio.T",
                     caller, channels_, frames_);
        return false;
    }
    // A C++ exception must not travel through the interpreter's C frames, so it becomes a
    // MemoryError.
    try {
        rows_ = row_pointers(view_.buf, channels_, frames_, type_);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// Takes audio[:, :frames] and makes it contiguous. Cutting (2, 1000) to 400 frames leaves rows
// 1000 values apart, so numpy copies them together. A count beyond the end gives what there is, by
// the slice rules.
PyObject* first_frames(PyObject* audio, Py_ssize_t frames) {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref contiguous = Ref::steal(numpy ? PyObject_GetAttrString(numpy.get(), "ascontiguousarray") : nullptr);
    Ref end = Ref::steal(PyLong_FromSsize_t(frames));
    Ref part = Ref::steal(end ? PySlice_New(nullptr, end.get(), nullptr) : nullptr);
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    Ref key = Ref::steal(part && all ? PyTuple_Pack(2, all.get(), part.get()) : nullptr);
    Ref view = Ref::steal(key ? PyObject_GetItem(audio, key.get()) : nullptr);
    return contiguous && view ? PyObject_CallFunctionObjArgs(contiguous.get(), view.get(), nullptr) : nullptr;
}

bool sound_rate(PyObject* obj, const char* caller, const char* argname, double* out) {
    *out = PyFloat_AsDouble(obj);
    // -1.0 is also a value a caller can pass, so only a pending exception marks a failed
    // conversion; a real -1.0 is refused by the range test.
    if (*out == -1.0 && PyErr_Occurred()) return false;
    // NaN fails both comparisons and so is refused too.
    if (*out > 0.0 && *out <= kMaxSoundRate) return true;
    PyErr_Format(PyExc_ValueError, "%s: %s must be above 0 and at most %d Hz, not %R", caller, argname,
                 static_cast<int>(kMaxSoundRate), obj);
    return false;
}

// os.fspath comes first, so an object that is no path raises TypeError before '~' is expanded. The
// name is decoded from the final bytes, so messages show the expanded path.
bool SoundPath::take(PyObject* given) {
    Ref os = Ref::steal(module_global("os"));
    Ref os_path = Ref::steal(os ? PyObject_GetAttrString(os.get(), "path") : nullptr);
    Ref fspath = Ref::steal(os ? PyObject_GetAttrString(os.get(), "fspath") : nullptr);
    Ref plain = Ref::steal(fspath ? PyObject_CallFunctionObjArgs(fspath.get(), given, nullptr) : nullptr);
    Ref expanded = Ref::steal(plain && os_path ? PyObject_CallMethod(os_path.get(), "expanduser", "O", plain.get())
                                               : nullptr);
    if (!expanded || !path_to_bytes(expanded.get(), bytes_)) return false;
    name_ = Ref::steal(
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(bytes_.get()), PyBytes_GET_SIZE(bytes_.get())));
    return static_cast<bool>(name_);
}

PyObject* SoundPath::raise(const char* caller, const std::string& reason, int os_error) const {
    if (os_error != 0) {
        // The call below reads errno and picks the OSError subclass from it, so nothing may come
        // between the two.
        errno = os_error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name_.get());
    }
    PyErr_Format(PyExc_OSError, "%s: '%U': %s", caller, name_.get(), reason.c_str());
    return nullptr;
}

// Compares with the installed memory, not with what is free. The size is a double so that a huge
// product of frames and channels can't overflow an integer. When the system doesn't tell its
// memory, the request passes.
bool fits_in_memory(double bytes, const char* caller, PyObject* what) {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return true;
    const double memory = static_cast<double>(pages) * static_cast<double>(page);
    if (bytes <= memory) return true;
    char sizes[96];
    // Formatted beforehand because PyErr_Format has no floating-point conversions. A MB is 1e6
    // bytes here: 4194304 pages of 4096 bytes read as 17180 MB.
    std::snprintf(sizes, sizeof sizes, "%.0f MB, more than this machine's %.0f MB", bytes / 1e6, memory / 1e6);
    PyErr_Format(PyExc_MemoryError, "%s: %U needs %s", caller, what, sizes);
    return false;
}

}  // namespace sondrel
