// _audiodata: one stretch of sound as a float32 array at 44100 Hz with its
// interleaved channel count; reading sound files, resampling and stretching.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "binding/audio/audiodata.h"
#include "binding/audio/audiodata_decl.h"
#include "native/audio/resample.h"
#include "native/audio/soundfile.h"
#include "binding/core/binding.h"
#include "binding/core/registry.h"

namespace sondrel {
namespace {

constexpr int kSampleRate = kAudioDataRate;
// A file that does not say how long it is is read in blocks, the first this
// long and each further one as long as all before it.
constexpr sf_count_t kFirstBlockFrames = 1 << 16;
// Kernels over at least this many values let other Python threads run meanwhile.
constexpr Py_ssize_t kUnlockedValues = 1 << 16;
// Positions and counts of the module's arrays are signed 32-bit numbers, and an
// array's bytes must be addressable (this bounds 32-bit platforms more tightly).
constexpr Py_ssize_t kMaxValues = std::min<Py_ssize_t>(INT32_MAX, PY_SSIZE_T_MAX / sizeof(float));

struct AudioDataObject {
    PyObject_HEAD
    PyObject* array;  // None until data is loaded, then a float32 ndarray
    int samplerate;
    int channels;
};

AudioDataObject* as_data(PyObject* o) { return reinterpret_cast<AudioDataObject*>(o); }

// Runs a kernel over `values` values, without the interpreter lock when that is long.
template <typename Kernel>
void run_kernel(Py_ssize_t values, Kernel kernel) {
    if (values < kUnlockedValues)
        kernel();
    else
        without_interpreter_lock(kernel);
}

// stretch's kernel: fills outarr with values of inarr picked by index. Its own
// traceback entry lies below stretch's.
PyObject* real_stretch(PyObject* inarr, PyObject* outarr) {
    FloatBuffer in, out;
    if (!in.acquire(inarr, "inarr", false) || !out.acquire(outarr, "outarr", true))
        return SONDREL_FAIL("sondrel._audiodata.real_stretch");
    run_kernel(out.size(), [&] { stretch_values(in.data(), in.size(), out.data(), out.size()); });
    return new_none();
}

// --- type slots -------------------------------------------------------------------

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_data(type->tp_alloc(type, 0));
    if (self) self->array = new_none();
    return reinterpret_cast<PyObject*>(self);
}

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject* filename = Py_None;
    int mono = 0;
    if (!parse<decl::_audiodata::init>(args, kwds, &filename, &mono)) return -1;
    as_data(o)->samplerate = kSampleRate;
    int wanted = PyObject_IsTrue(filename);
    if (wanted > 0) {
        // mono is passed only when asked for, so a readwav of a subclass that
        // predates it is called as before.
        Ref method = Ref::steal(PyObject_GetAttrString(o, "readwav"));
        Ref call_args = Ref::steal(Py_BuildValue("(O)", filename));
        Ref kw = Ref::steal(mono ? Py_BuildValue("{s:O}", "mono", Py_True) : nullptr);
        Ref done;
        if (method && call_args && (kw || !mono))
            done = Ref::steal(PyObject_Call(method.get(), call_args.get(), kw.get()));
        if (!done) wanted = -1;
    }
    return wanted < 0 ? -1 : 0;
}

constexpr auto obj_traverse = traverse_fields<AudioDataObject, &AudioDataObject::array>;
constexpr auto obj_clear = clear_fields<AudioDataObject, &AudioDataObject::array>;

// --- inspection and printing ---------------------------------------------------------

PyObject* audiodata_samples(PyObject* o) {
    Py_ssize_t n = PyObject_Length(as_data(o)->array);
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

PyObject* audiodata_getarray(PyObject* o) { return Ref::borrow(as_data(o)->array).release(); }

// Counts values, not frames: two-channel data lasts twice its playing time here.
PyObject* audiodata_duration(PyObject* o) {
    Py_ssize_t n = PyObject_Length(as_data(o)->array);
    if (n < 0) return nullptr;
    Ref count = Ref::steal(PyLong_FromSsize_t(n));
    Ref rate = Ref::steal(PyFloat_FromDouble(as_data(o)->samplerate));
    return count && rate ? PyNumber_TrueDivide(count.get(), rate.get()) : nullptr;
}

// Prints "%d = %8f" for values pos ... pos + len - 1 of a, then "|". The range is
// clipped to the array: a negative pos means 0, a negative len the whole array.
// These lines are the method's output, checked by the tests.
PyObject* audiodata_realprint(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject* a = nullptr;
    Py_ssize_t pos = 0, len = 0;
    if (!parse<decl::_audiodata::realprint>(args, kwds, &a, &pos, &len)) return nullptr;
    FloatBuffer values;
    if (!values.acquire(a, "a", false)) return nullptr;
    const Py_ssize_t n = values.size();
    if (pos < 0) pos = 0;
    if (pos > n) pos = n;
    if (len < 0 || len > n - pos) len = n - pos;
    for (Py_ssize_t i = pos; i < pos + len; ++i) {
        double v = values.data()[i];
        if (std::isnan(v)) v = std::fabs(v);  // Python prints every NaN as "nan"
        char line[64];
        std::snprintf(line, sizeof line, "%zd = %8f", i, v);
        if (!py_print_text(line)) return nullptr;
    }
    if (!py_print_text("|")) return nullptr;
    return new_none();
}

PyObject* audiodata_printme(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject *pos = printme_default(), *len = printme_default();
    if (!parse<decl::_audiodata::_printme>(args, kwds, &pos, &len)) return nullptr;
    Ref done = Ref::steal(PyObject_CallMethod(o, "realprint", "(OOO)", as_data(o)->array, pos, len));
    if (!done) return nullptr;
    return new_none();
}

// --- sound files ------------------------------------------------------------------------

// What a sound file decoded to: the array it went into, and how many of its
// values were delivered (the rest, if any, is zeros).
struct Decoded {
    Ref array;
    Py_ssize_t values = 0;
};

void copy_values(float* to, const float* from, Py_ssize_t values) {
    run_kernel(values, [&] { std::memcpy(to, from, static_cast<std::size_t>(values) * sizeof(float)); });
}

// Whether the file holds anything past what was read: one frame more is asked for.
bool more_frames(SoundFile& file, std::vector<float>& frame) { return file.read(frame.data(), 1) > 0; }

// A file that says how long it is: every frame straight into an array of that
// length, without the interpreter lock. Delivering more is refused.
bool decode_known(SoundFile& file, std::vector<float>& probe, Decoded& out) {
    const int channels = file.channels();
    const sf_count_t frames = file.frames();
    out.array = Ref::steal(new_float_array(static_cast<Py_ssize_t>(frames * channels)));
    FloatBuffer dst;
    if (!out.array || !dst.acquire(out.array.get(), "array", true)) return false;
    sf_count_t got = 0;
    bool more = false;
    without_interpreter_lock([&] {
        got = file.read(dst.data(), frames);
        more = got == frames && more_frames(file, probe);
    });
    if (more) {
        PyErr_SetString(PyExc_Exception, "Too many samples in file?");
        return false;
    }
    out.values = static_cast<Py_ssize_t>(got * channels);
    return true;
}

// A file of unknown length, read to its end in blocks that grow: each block is
// decoded straight into the array, which is replaced by one twice as long
// when it is full.
bool decode_unknown(SoundFile& file, std::vector<float>& probe, PyObject* name, Decoded& out) {
    const int channels = file.channels();
    const sf_count_t most = kMaxValues / channels;
    sf_count_t capacity = std::min(kFirstBlockFrames, most), got = 0;
    out.array = Ref::steal(new_float_array(static_cast<Py_ssize_t>(capacity * channels)));
    if (!out.array) return false;
    for (;;) {
        FloatBuffer dst;
        if (!dst.acquire(out.array.get(), "array", true)) return false;
        bool more = false;
        without_interpreter_lock([&] {
            got += file.read(dst.data() + got * channels, capacity - got);
            more = got == capacity && capacity == most && more_frames(file, probe);
        });
        if (more) {
            PyErr_Format(PyExc_Exception,
                         "_audiodata.readwav: '%U' holds more than the %zd values an array may hold", name,
                         kMaxValues);
            return false;
        }
        if (got < capacity || capacity == most) break;
        const sf_count_t longer = std::min(capacity * 2, most);
        Ref grown = Ref::steal(new_float_array(static_cast<Py_ssize_t>(longer * channels)));
        FloatBuffer to;
        if (!grown || !to.acquire(grown.get(), "array", true)) return false;
        copy_values(to.data(), dst.data(), dst.size());
        dst.release();
        out.array = std::move(grown);
        capacity = longer;
    }
    out.values = static_cast<Py_ssize_t>(got * channels);
    return true;
}

// The array holding exactly the values decoded: the decoding array itself when
// the file delivered all it announced, else a copy of what it did deliver.
PyObject* trimmed(Decoded& decoded) {
    FloatBuffer all;
    if (!all.acquire(decoded.array.get(), "array", false)) return nullptr;
    if (all.size() == decoded.values) return decoded.array.release();
    Ref part = Ref::steal(new_float_array(decoded.values));
    FloatBuffer to;
    if (!part || !to.acquire(part.get(), "array", true)) return nullptr;
    copy_values(to.data(), all.data(), decoded.values);
    return part.release();
}

// One value per frame of `channels` interleaved values: their mean, by the
// resampling kernel's own rule for one output channel (each frame picked once).
PyObject* mixed_down(PyObject* interleaved, int channels) {
    FloatBuffer in;
    if (!in.acquire(interleaved, "array", false)) return nullptr;
    Ref out = Ref::steal(new_float_array(in.size() / channels));
    FloatBuffer to;
    if (!out || !to.acquire(out.get(), "array", true)) return nullptr;
    run_kernel(to.size(), [&] { resample_frames(in.data(), in.size(), channels, to.data(), to.size(), 1, 1.0); });
    return out.release();
}

// Reads every frame as floats, then converts to 44100 Hz with resample. The
// file is opened and decoded without the interpreter lock, so a file that
// another Python thread feeds (a FIFO) or a long read during playback stops
// nothing else. The instance changes only when all of it succeeded.
PyObject* audiodata_readwav(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject* wavfile = nullptr;
    int mono = 0;
    if (!parse<decl::_audiodata::readwav>(args, kwds, &wavfile, &mono)) return nullptr;
    AudioDataObject* self = as_data(o);
    Ref path;
    if (!path_to_bytes(wavfile, path)) return nullptr;
    // Messages show the path as text, whichever form it was given in.
    Ref name = Ref::steal(
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()), PyBytes_GET_SIZE(path.get())));
    if (!name) return nullptr;
    SoundFile file;
    bool opened = false;
    without_interpreter_lock([&] { opened = file.open(PyBytes_AS_STRING(path.get())); });
    if (!opened) {
        PyErr_Format(PyExc_Exception, "Error opening input file '%U'", name.get());
        return nullptr;
    }
    const int channels = file.channels();
    const sf_count_t frames = file.frames();
    // Refused before anything is read: the array could not hold these values.
    if (channels < 1 || (!file.length_unknown() && (frames < 0 || frames > kMaxValues / channels))) {
        PyErr_Format(PyExc_Exception,
                     "_audiodata.readwav: '%U' holds %lld frames of %d channels, more than the %zd values "
                     "an array may hold",
                     name.get(), static_cast<long long>(frames), channels, kMaxValues);
        return nullptr;
    }
    std::vector<float> probe;  // room for the one frame that tells whether more follows
    try {
        probe.resize(static_cast<std::size_t>(channels));
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_Exception, "Insufficient memory");
        return nullptr;
    }
    Decoded decoded;
    const bool done = file.length_unknown() ? decode_unknown(file, probe, name.get(), decoded)
                                            : decode_known(file, probe, decoded);
    Ref array = Ref::steal(done ? trimmed(decoded) : nullptr);
    if (!array) return nullptr;
    // mono: the channels are averaged into one before anything else, so the
    // values play at the file's pitch and length through the one-channel chain.
    const bool mixing = mono && channels > 1;
    const int kept = mixing ? 1 : channels;
    if (mixing) {
        array = Ref::steal(mixed_down(array.get(), channels));
        if (!array) return nullptr;
    }
    if (file.samplerate() != self->samplerate) {
        // resample converts to the instance's channel count: the kept one, from now on.
        const int before = self->channels;
        self->channels = kept;
        array = Ref::steal(PyObject_CallMethod(o, "resample", "(Oii)", array.get(), file.samplerate(), kept));
        if (!array) {
            self->channels = before;
            return nullptr;
        }
    }
    set_field(self->array, std::move(array));
    self->channels = kept;
    return Ref::borrow(o).release();
}

// --- resampling and stretching ------------------------------------------------------------

PyObject* audiodata_resample(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject* inarr = nullptr;
    int inrate = 0, inchannels = 0;
    if (!parse<decl::_audiodata::resample>(args, kwds, &inarr, &inrate, &inchannels)) return nullptr;
    PyTypeObject* ndarray = ndarray_type();
    if (!ndarray || !check_arg_type(inarr, ndarray, "inarr", false)) return nullptr;
    if (inrate <= 0) {
        PyErr_Format(PyExc_Exception, "_audiodata.resample: inrate must be greater than 0, not %d", inrate);
        return nullptr;
    }
    AudioDataObject* self = as_data(o);
    const double ratio = static_cast<double>(self->samplerate) / static_cast<double>(inrate);
    const Py_ssize_t n = PyObject_Length(inarr);
    if (n < 0) return nullptr;
    // n * ratio rounded to the nearest integer, halves upward.
    const double newn = static_cast<double>(n) * ratio + 0.5;
    if (!(newn < static_cast<double>(kMaxValues) + 1.0)) {
        PyErr_Format(PyExc_Exception,
                     "_audiodata.resample: %zd values from %d Hz make more than the %zd values "
                     "an array may hold",
                     n, inrate, kMaxValues);
        return nullptr;
    }
    Ref outarr = Ref::steal(new_float_array(static_cast<Py_ssize_t>(newn)));
    if (!outarr) return nullptr;
    Ref done = Ref::steal(
        PyObject_CallMethod(o, "realresample", "(OiOid)", inarr, inchannels, outarr.get(), self->channels, ratio));
    if (!done) return nullptr;
    return outarr.release();
}

PyObject* audiodata_realresample(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject *inarr = nullptr, *outarr = nullptr;
    int inchannels = 0, outchannels = 0;
    double ratio = 0;
    if (!parse<decl::_audiodata::realresample>(args, kwds, &inarr, &inchannels, &outarr, &outchannels, &ratio))
        return nullptr;
    FloatBuffer in, out;
    if (!in.acquire(inarr, "inarr", false) || !out.acquire(outarr, "outarr", true)) return nullptr;
    if (!(ratio > 0)) {  // also refuses NaN
        char given[32];
        std::snprintf(given, sizeof given, "%g", ratio);
        PyErr_Format(PyExc_Exception, "_audiodata.realresample: ratio must be a number greater than 0, not %s",
                     given);
        return nullptr;
    }
    if (inchannels < 1 || outchannels < 1) {  // a frame holds at least one value
        const bool in_bad = inchannels < 1;
        PyErr_Format(PyExc_Exception, "_audiodata.realresample: %s must be at least 1, not %d",
                     in_bad ? "inchannels" : "outchannels", in_bad ? inchannels : outchannels);
        return nullptr;
    }
    run_kernel(out.size(), [&] {
        resample_frames(in.data(), in.size(), inchannels, out.data(), out.size(), outchannels, ratio);
    });
    return new_none();
}

// Repeats or drops values to factor times as many; frames are not regarded.
PyObject* audiodata_stretch(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject* factor = nullptr;
    if (!parse<decl::_audiodata::stretch>(args, kwds, &factor)) return nullptr;
    AudioDataObject* self = as_data(o);
    Ref array = Ref::borrow(self->array);
    const Py_ssize_t n = PyObject_Length(array.get());
    if (n < 0) return nullptr;
    Ref count = Ref::steal(PyLong_FromSsize_t(n));
    Ref product = Ref::steal(count ? PyNumber_Multiply(factor, count.get()) : nullptr);
    Ref whole = Ref::steal(product ? PyNumber_Long(product.get()) : nullptr);  // truncates toward zero
    if (!whole) return nullptr;
    const Py_ssize_t newn = PyLong_AsSsize_t(whole.get());
    if (newn == -1 && PyErr_Occurred()) return nullptr;
    Ref newarr = Ref::steal(new_float_array(newn));
    if (!newarr) return nullptr;
    Ref done = Ref::steal(real_stretch(array.get(), newarr.get()));
    if (!done) return nullptr;
    set_field(self->array, std::move(newarr));
    return new_none();
}

PyMethodDef obj_methods[] = {
    SONDREL_DEF(decl::_audiodata::_printme, audiodata_printme),
    SONDREL_DEF(decl::_audiodata::realprint, audiodata_realprint),
    SONDREL_DEF(decl::_audiodata::stretch, audiodata_stretch),
    SONDREL_DEF(decl::_audiodata::samples, audiodata_samples),
    SONDREL_DEF(decl::_audiodata::getarray, audiodata_getarray),
    SONDREL_DEF(decl::_audiodata::duration, audiodata_duration),
    SONDREL_DEF(decl::_audiodata::readwav, audiodata_readwav),
    SONDREL_DEF(decl::_audiodata::resample, audiodata_resample),
    SONDREL_DEF(decl::_audiodata::realresample, audiodata_realresample),
    SONDREL_METHODS_END,
};

}  // namespace

PyObject* printme_default() {
    static PyObject* const minus_one = PyLong_FromLong(-1);  // shared
    return minus_one;
}

PyObject* audiodata_holding(PyObject* values, int channels) {
    Ref data = Ref::steal(PyObject_CallObject(reinterpret_cast<PyObject*>(&AudioDataType), nullptr));
    if (!data) return nullptr;
    set_field(as_data(data.get())->array, Ref::borrow(values));
    as_data(data.get())->channels = channels;
    return data.release();
}

PyTypeObject AudioDataType =
    make_class<obj_clear>("sondrel._audiodata", sizeof(AudioDataObject), decl::_audiodata::init::doc, nullptr,
                          {obj_new, SONDREL_INIT(decl::_audiodata::init, obj_init), obj_traverse, obj_methods});

}  // namespace sondrel
