// AudioSnippet: the public face of one stretch of sound; owns an audio data
// object (normally an _audiodata) and forwards its operations to it by name.
#include "binding/audio/audiodata.h"
#include "binding/audio/audiosnippet_decl.h"
#include "binding/audio/sound_arrays.h"
#include "binding/core/binding.h"
#include "binding/core/registry.h"
#include "native/platform/file_kind.h"

#include <utility>

namespace sondrel {
namespace {

struct AudioSnippetObject {
    PyObject_HEAD
    PyObject* audio;  // used only through attribute lookup
};

AudioSnippetObject* as_snippet(PyObject* o) { return reinterpret_cast<AudioSnippetObject*>(o); }

// The data object replaces its own array, so every holder sees the stretched audio.
PyObject* real_stretch(AudioSnippetObject* self, PyObject* factor) {
    Ref audio = Ref::borrow(self->audio);
    Ref done = Ref::steal(PyObject_CallMethod(audio.get(), "stretch", "(O)", factor));
    if (!done) return SONDREL_FAIL("sondrel.AudioSnippet.real_stretch");
    return new_none();
}

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_snippet(type->tp_alloc(type, 0));
    if (self) self->audio = new_none();
    return reinterpret_cast<PyObject*>(self);
}

// A new _audiodata from the module's namespace, reading filename when it is
// true, its channels averaged into one when mono is (the keyword is passed only then).
PyObject* new_audiodata(PyObject* filename, bool mono) {
    Ref type = Ref::steal(module_global("_audiodata"));
    Ref args = Ref::steal(PyTuple_New(0));
    Ref kw = Ref::steal(mono ? Py_BuildValue("{s:O,s:O}", "filename", filename, "mono", Py_True)
                             : Py_BuildValue("{s:O}", "filename", filename));
    if (!type || !args || !kw) return nullptr;
    return PyObject_Call(type.get(), args.get(), kw.get());
}

// False, with the reading's own exception raised, when filename names a named
// pipe, a device or a folder: a snippet is read from a sound file, and opening
// a pipe without a writer would wait for ever. A path that is not there, or
// an argument that is no path, is left to the reading to report.
bool names_a_file(PyObject* filename) {
    Ref path;
    if (!path_to_bytes(filename, path)) {
        PyErr_Clear();
        return true;
    }
    const char* kind = platform::not_regular_file(PyBytes_AS_STRING(path.get()));
    if (!kind) return true;
    Ref name = Ref::steal(
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()), PyBytes_GET_SIZE(path.get())));
    if (name)
        PyErr_Format(PyExc_Exception, "Error opening input file '%U': it is %s, not a regular file", name.get(),
                     kind);
    return false;
}

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject *data = Py_None, *filename = Py_None;
    int mono = 0;  // applies to reading filename only; data is taken as it is
    if (!parse<decl::AudioSnippet::init>(args, kwds, &data, &filename, &mono)) return -1;
    // filename is tested first: a readable file wins over data.
    Ref audio;
    const int from_file = PyObject_IsTrue(filename);
    if (from_file > 0) {
        if (!names_a_file(filename)) return -1;
        audio = Ref::steal(new_audiodata(filename, mono != 0));
    } else if (from_file == 0) {
        const int given = PyObject_IsTrue(data);
        if (given > 0)
            audio = Ref::borrow(data);  // shared, not copied
        else if (given == 0)
            audio = Ref::steal(new_audiodata(Py_None, false));
    }
    if (!audio) return -1;
    set_field(as_snippet(o)->audio, std::move(audio));
    return 0;
}

constexpr auto obj_traverse = traverse_fields<AudioSnippetObject, &AudioSnippetObject::audio>;
constexpr auto obj_clear = clear_fields<AudioSnippetObject, &AudioSnippetObject::audio>;

PyObject* AudioSnippet_audiodata(PyObject* o) { return Ref::borrow(as_snippet(o)->audio).release(); }

PyObject* AudioSnippet_duration(PyObject* o) {
    Ref audio = Ref::borrow(as_snippet(o)->audio);
    return PyObject_CallMethod(audio.get(), "duration", nullptr);
}

PyObject* AudioSnippet_printme(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject *pos = printme_default(), *len = printme_default();
    if (!parse<decl::AudioSnippet::_printme>(args, kwds, &pos, &len)) return nullptr;
    Ref audio = Ref::borrow(as_snippet(o)->audio);
    Ref method = Ref::steal(PyObject_GetAttrString(audio.get(), "_printme"));
    Ref noargs = Ref::steal(PyTuple_New(0));
    Ref kw = Ref::steal(Py_BuildValue("{s:O,s:O}", "pos", pos, "len", len));
    Ref done = Ref::steal(method && noargs && kw ? PyObject_Call(method.get(), noargs.get(), kw.get()) : nullptr);
    if (!done) return nullptr;
    return new_none();
}

PyObject* AudioSnippet_stretch(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject* factor = nullptr;
    if (!parse<decl::AudioSnippet::stretch>(args, kwds, &factor)) return nullptr;
    return real_stretch(as_snippet(o), factor);
}

constexpr char kFromArray[] = "AudioSnippet.from_array";

// The values of (channels, frames) float32 audio as the chain carries them: frame after frame.
PyObject* interleaved(PyObject* planar) {
    Ref transposed = Ref::steal(PyObject_GetAttrString(planar, "T"));
    Ref flat = Ref::steal(transposed ? PyObject_CallMethod(transposed.get(), "ravel", nullptr) : nullptr);
    return flat ? PyObject_CallMethod(flat.get(), "copy", nullptr) : nullptr;
}

PyObject* AudioSnippet_from_array(PyObject* cls, PyObject* args, PyObject* kwds) {
    PyObject *audio = nullptr, *rate_obj = nullptr;
    int mono = 0;
    if (!parse<decl::AudioSnippet::from_array>(args, kwds, &audio, &rate_obj, &mono)) return nullptr;
    double rate = 0;
    Rows given;
    if (!sound_rate(rate_obj, kFromArray, "samplerate", &rate) || !given.acquire(audio, kFromArray, true))
        return nullptr;
    if (given.channels() < 1) {
        PyErr_Format(PyExc_ValueError, "%s: audio has no channels", kFromArray);
        return nullptr;
    }
    const Py_ssize_t channels = mono ? 1 : given.channels();
    given.release();
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref rows = Ref::steal(numpy ? PyObject_CallMethod(numpy.get(), "atleast_2d", "O", audio) : nullptr);
    Ref values = Ref::steal(rows ? PyObject_CallMethod(rows.get(), "astype", "s", "float32") : nullptr);
    if (values && mono)  // the mean of each frame, before the rate changes
        values = Ref::steal(PyObject_CallMethod(values.get(), "mean", "(is)", 0, "float32"));
    if (values && mono) values = Ref::steal(PyObject_CallMethod(values.get(), "reshape", "(ii)", 1, -1));
    if (values && rate != kAudioDataRate) {
        Ref resample = Ref::steal(module_global("resample"));
        values = Ref::steal(resample
                                ? PyObject_CallFunction(resample.get(), "(Odi)", values.get(), rate, kAudioDataRate)
                                : nullptr);
    }
    Ref flat = Ref::steal(values ? interleaved(values.get()) : nullptr);
    Ref data = Ref::steal(flat ? audiodata_holding(flat.get(), static_cast<int>(channels)) : nullptr);
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref kw = Ref::steal(data ? Py_BuildValue("{s:O}", "data", data.get()) : nullptr);
    return kw && no_args ? PyObject_Call(cls, no_args.get(), kw.get()) : nullptr;
}

PyMethodDef obj_methods[] = {
    with_flags(SONDREL_DEF(decl::AudioSnippet::from_array, AudioSnippet_from_array), METH_CLASS),
    SONDREL_DEF(decl::AudioSnippet::_audiodata, AudioSnippet_audiodata),
    SONDREL_DEF(decl::AudioSnippet::duration, AudioSnippet_duration),
    SONDREL_DEF(decl::AudioSnippet::_printme, AudioSnippet_printme),
    SONDREL_DEF(decl::AudioSnippet::stretch, AudioSnippet_stretch),
    SONDREL_METHODS_END,
};

}  // namespace

PyTypeObject AudioSnippetType = make_class<obj_clear>(
    "sondrel.AudioSnippet", sizeof(AudioSnippetObject), decl::AudioSnippet::init::doc, nullptr,
    {obj_new, SONDREL_INIT(decl::AudioSnippet::init, obj_init), obj_traverse, obj_methods});

}  // namespace sondrel
