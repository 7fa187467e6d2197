// sondrel.resample: a whole recording converted to another rate by libsoxr.
#include <string>
#include <vector>

#include "binding/audio/sound_arrays.h"
#include "binding/audio/sound_resample_decl.h"
#include "binding/core/registry.h"
#include "native/audio/soxr_stream.h"

namespace sondrel {
namespace {

// Converts an array already in memory into a new one at another rate. The arguments are checked
// first, then the output is sized by resampled_frames, checked against memory and filled by
// soxr_convert with the interpreter lock released. The converter may deliver fewer frames than
// planned, so the array is trimmed afterwards.
constexpr char kResample[] = "sondrel.resample";

}  // namespace

PyObject* resample_sound(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject *audio_obj = nullptr, *from_obj = nullptr, *to_obj = nullptr, *quality_obj = nullptr;
    if (!parse<decl::resample>(args, kwds, &audio_obj, &from_obj, &to_obj, &quality_obj)) return nullptr;
    double from_rate = 0, to_rate = 0;
    if (!sound_rate(from_obj, kResample, "from_rate", &from_rate) ||
        !sound_rate(to_obj, kResample, "to_rate", &to_rate))
        return nullptr;
    int quality = soxr_quality("hq");
    if (quality_obj) {
        // Anything but a string gives a null name, which ends in the same ValueError as an unknown
        // one.
        const char* name = PyUnicode_Check(quality_obj) ? PyUnicode_AsUTF8(quality_obj) : nullptr;
        quality = name ? soxr_quality(name) : -1;
        if (quality < 0) {
            // PyUnicode_AsUTF8 may have set its own exception, for a lone surrogate for example;
            // it is dropped in favour of the list of names.
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s: quality must be one of %s, not %R", kResample,
                         soxr_quality_names().c_str(), quality_obj);
            return nullptr;
        }
    }
    Rows audio;
    // Stays in scope until the function returns, as the conversion reads through its row pointers.
    if (!audio.acquire(audio_obj, kResample, true)) return nullptr;
    const long long frames = audio.frames();
    const long long out_frames = resampled_frames(frames, from_rate, to_rate);
    PyObject* what = PyUnicode_FromString("the resampled audio");
    // Takes over the reference, so the bare pointer what stays valid for the call below.
    Ref what_ref = Ref::steal(what);
    if (!what_ref || !fits_in_memory(static_cast<double>(out_frames) * static_cast<double>(audio.channels()) *
                                         static_cast<double>(sample_bytes(audio.type())),
                                     kResample, what))
        return nullptr;
    Ref out = Ref::steal(new_rows(audio.channels(), static_cast<Py_ssize_t>(out_frames), audio.type()));
    Py_buffer view;
    if (!out || PyObject_GetBuffer(out.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) return nullptr;
    const std::vector<void*> to = row_pointers(view.buf, audio.channels(), static_cast<Py_ssize_t>(out_frames),
                                               audio.type());
    std::string error;
    long long got = 0;
    without_interpreter_lock([&] {
        got = soxr_convert(audio.rows().data(), frames, to.data(), out_frames, static_cast<int>(audio.channels()),
                           from_rate, to_rate, quality, audio.type(), &error);
    });
    // Released ahead of the error and trim branches, so each way out leaves the array without an
    // open buffer.
    PyBuffer_Release(&view);
    if (got < 0) {
        PyErr_Format(PyExc_RuntimeError, "%s: %s", kResample, error.c_str());
        return nullptr;
    }
    if (got < out_frames) out = Ref::steal(first_frames(out.get(), static_cast<Py_ssize_t>(got)));
    // Needed before the array is indexed or returned, since a failed trim leaves out null.
    if (!out) return nullptr;
    // A one-channel array given as (frames,) comes back so.
    if (audio.flat()) return PySequence_GetItem(out.get(), 0);
    return out.release();
}

}  // namespace sondrel
