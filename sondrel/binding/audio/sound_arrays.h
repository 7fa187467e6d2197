// What sondrel.read, write and resample share: the four kinds of values they
// take and give as numpy arrays of (channels, frames), seen row by row, and the
// check that refuses audio larger than the machine's memory before anything is
// allocated.
#pragma once

#include <string>
#include <vector>

#include "binding/core/binding.h"
#include "native/audio/file_formats.h"

namespace sondrel {

// "float32", "float64", "int16", "int32": false with ValueError naming them.
bool sample_type_named(PyObject* name, const char* caller, SampleType* out);

// numpy.empty((channels, frames), dtype) of the type's values.
PyObject* new_rows(Py_ssize_t channels, Py_ssize_t frames, SampleType type);

// A (channels, frames) or (frames,) array of one of the four types, C-contiguous
// (other layouts are copied once). Refuses other types (TypeError) and an array
// that looks like (frames, channels) (ValueError saying to pass audio.T).
class Rows : NotCopyable {
public:
    ~Rows() { release(); }
    // floats_only: float32 and float64 alone are taken.
    bool acquire(PyObject* audio, const char* caller, bool floats_only);
    void release();
    SampleType type() const { return type_; }
    Py_ssize_t channels() const { return channels_; }
    Py_ssize_t frames() const { return frames_; }
    bool flat() const { return held_ && view_.ndim == 1; }
    // One pointer a row, valid while the buffer is held.
    const std::vector<void*>& rows() const { return rows_; }

private:
    Ref array_;
    Py_buffer view_{};
    bool held_ = false;
    SampleType type_ = SampleType::float32;
    Py_ssize_t channels_ = 0, frames_ = 0;
    std::vector<void*> rows_;
};

// One pointer a row of a C-contiguous (channels, frames) block at data.
std::vector<void*> row_pointers(void* data, Py_ssize_t channels, Py_ssize_t frames, SampleType type);

// The first `frames` frames of a (channels, frames) array, C-contiguous.
PyObject* first_frames(PyObject* audio, Py_ssize_t frames);

// A rate argument: a number above 0, at most 768000 Hz (ValueError naming argname).
bool sound_rate(PyObject* obj, const char* caller, const char* argname, double* out);

// A sound file's path as given (str, bytes or os.PathLike), '~' expanded.
class SoundPath {
public:
    bool take(PyObject* given);
    const char* bytes() const { return PyBytes_AS_STRING(bytes_.get()); }
    PyObject* name() const { return name_.get(); }  // as text, for messages
    // Raises for a file that could not be read or written: the system's error
    // (FileNotFoundError, PermissionError, ...) with its errno, or OSError
    // with the library's reason. Returns null.
    PyObject* raise(const char* caller, const std::string& reason, int os_error) const;

private:
    Ref bytes_, name_;
};

// MemoryError, naming what and the sizes, when `bytes` exceed the machine's memory.
bool fits_in_memory(double bytes, const char* caller, PyObject* what);

}  // namespace sondrel
