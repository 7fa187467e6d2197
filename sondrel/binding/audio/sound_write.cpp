// sondrel.write: a (channels, frames) array into a sound file, whole or not at all.
#include <sndfile.h>

#include <cmath>
#include <string>

#include "binding/audio/sound_arrays.h"
#include "binding/audio/sound_write_decl.h"
#include "binding/core/registry.h"
#include "native/audio/file_formats.h"
#include "native/audio/file_writer.h"

namespace sondrel {
namespace {

// Settles everything the arguments can decide before a FileWriter is opened: rate, names, path,
// array, format and channel count. Format and subtype codes start at 0 for not given, are filled
// in from the path and the sample type, and are then joined into one libsndfile format value. The
// writing runs without the interpreter lock, and the caller gets the writer's clipped count.
// Clearing partial files is a separate entry point that returns how many were removed.
constexpr char kWrite[] = "sondrel.write";

// A name among the table's (format or subtype), or ValueError listing them.
bool named(PyObject* obj, int (*lookup)(std::string_view), const char* what, const char* known, int* out) {
    *out = 0;
    // Leaves 0, so that write_sound picks the default itself.
    if (obj == Py_None) return true;
    const char* text = PyUnicode_Check(obj) ? PyUnicode_AsUTF8(obj) : nullptr;
    if (text) *out = lookup(text);
    if (*out != 0) return true;
    // A string that cannot be encoded leaves an exception behind, which the ValueError replaces.
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s: %s %R is not one of %s", kWrite, what, obj, known);
    return false;
}

}  // namespace

PyObject* write_sound(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject *path_obj = nullptr, *audio_obj = nullptr, *rate_obj = nullptr, *subtype_obj = Py_None,
             *format_obj = Py_None;
    if (!parse<decl::write>(args, kwds, &path_obj, &audio_obj, &rate_obj, &subtype_obj, &format_obj))
        return nullptr;
    double rate = 0;
    int format = 0, subtype = 0;
    // The strings behind the c_str() calls are temporaries that live until this whole condition is
    // evaluated, long enough for named to use them.
    if (!sound_rate(rate_obj, kWrite, "samplerate", &rate) ||
        !named(format_obj, format_by_name, "format", known_formats().c_str(), &format) ||
        !named(subtype_obj, subtype_by_name, "subtype", known_subtypes().c_str(), &subtype))
        return nullptr;
    // The rate is cast to int for the writer, so 44100.5 is refused here instead of being cut to
    // 44100.
    if (rate != std::floor(rate)) {
        PyErr_Format(PyExc_ValueError, "%s: a sound file's samplerate is a whole number of Hz, not %R", kWrite,
                     rate_obj);
        return nullptr;
    }
    SoundPath path;
    Rows audio;
    if (!path.take(path_obj) || !audio.acquire(audio_obj, kWrite, false)) return nullptr;
    // An explicit format wins; the extension is consulted only without one.
    if (format == 0) format = format_for_extension(path.bytes());
    if (format == 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s: '%U': no format is known for its extension (%s); name one with format=", kWrite,
                     path.name(), known_extensions().c_str());
        return nullptr;
    }
    // Must follow the choice of format, which the default depends on.
    if (subtype == 0) subtype = default_subtype(path.bytes(), format, audio.type());
    if (audio.channels() < 1 || audio.channels() > 1024) {
        PyErr_Format(PyExc_ValueError, "%s: audio has %zd channels; a sound file holds 1 to 1024", kWrite,
                     audio.channels());
        return nullptr;
    }
    FileWriter writer;
    bool written = false;
    without_interpreter_lock([&] {
        // The chain stops at the first failure, so finish() runs only after a successful open and
        // write.
        written = writer.open(path.bytes(), format | subtype, static_cast<int>(audio.channels()),
                              static_cast<int>(rate)) &&
                  writer.write(audio.rows().data(), audio.frames(), audio.type()) && writer.finish();
    });
    if (!written) return path.raise(kWrite, writer.reason(), writer.os_error());
    return PyLong_FromLongLong(writer.clipped());
}

PyObject* drop_partials(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject* path_obj = nullptr;
    if (!parse<decl::_remove_partials>(args, kwds, &path_obj)) return nullptr;
    SoundPath path;
    if (!path.take(path_obj)) return nullptr;
    int removed = 0;
    without_interpreter_lock([&] { removed = remove_partials(path.bytes()); });
    return PyLong_FromLong(removed);
}

}  // namespace sondrel
