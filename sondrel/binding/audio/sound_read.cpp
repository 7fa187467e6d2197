// sondrel.read: a sound file into a (channels, frames) array, at its own rate or
// converted to another as it is read.
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "binding/audio/sound_arrays.h"
#include "binding/audio/sound_read_decl.h"
#include "binding/core/registry.h"
#include "native/audio/file_reader.h"
#include "native/audio/parallel_read.h"
#include "native/audio/soxr_stream.h"

namespace sondrel {
namespace {

// Checks the arguments, opens the file and fills a newly made array through raw row pointers,
// doing the slow work with the interpreter lock released. A file of known length is sized first,
// then decoded straight into the array, decoded to a buffer and converted, or converted as it
// streams; one of unknown length goes through read_unsized. Code that runs without the lock
// reports through local flags, counts and strings, which become Python exceptions once the lock is
// held again. When fewer frames arrive than the array was sized for, it is cut down before being
// returned with its rate.
constexpr char kRead[] = "sondrel.read";

// A file that does not say how long it is (a pipe), read to its end into rows
// that grow, then copied (or converted) into the array.
PyObject* read_unsized(FileReader& file, int kept, long long start, long long wanted, SampleType type,
                       bool converting, double to_rate, const SoundPath& path) {
    // Plain byte vectors, one per kept channel, because they grow while the interpreter lock is
    // released and no Python object may be made then.
    std::vector<std::vector<unsigned char>> rows(static_cast<std::size_t>(kept));
    long long frames = 0;
    bool enough = true, skipped = true;
    without_interpreter_lock([&] {
        // The exception is turned into a flag here, since PyErr_NoMemory needs the interpreter
        // lock.
        try {
            skipped = file.skip(start);
            if (skipped) frames = file.read_to_end(rows, wanted, type);
        } catch (const std::bad_alloc&) {
            enough = false;
        }
    });
    if (!enough) return PyErr_NoMemory();
    std::vector<void*> from(rows.size());
    std::transform(rows.begin(), rows.end(), from.begin(),
                   [](std::vector<unsigned char>& row) { return row.data(); });
    const long long out_frames = converting ? resampled_frames(frames, file.samplerate(), to_rate) : frames;
    Ref audio = Ref::steal(new_rows(kept, static_cast<Py_ssize_t>(out_frames), type));
    Py_buffer view;
    // The buffer is requested only if the array was made. From here to PyBuffer_Release there must
    // be no early return, or the array would stay exported.
    if (!audio || PyObject_GetBuffer(audio.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) return nullptr;
    const std::vector<void*> to = row_pointers(view.buf, kept, static_cast<Py_ssize_t>(out_frames), type);
    // The plain copy leaves this as it is, so only the converter can shorten the result or, with a
    // negative count, fail it.
    long long got = out_frames;
    std::string error;
    without_interpreter_lock([&] {
        if (converting)
            got = soxr_convert(from.data(), frames, to.data(), out_frames, kept, file.samplerate(), to_rate,
                               soxr_quality("hq"), type, &error);
        else
            for (std::size_t c = 0; c < to.size(); ++c)
                std::memcpy(to[c], from[c], static_cast<std::size_t>(frames) * sample_bytes(type));
    });
    PyBuffer_Release(&view);
    if (got < 0) return path.raise(kRead, error, 0);
    return got < out_frames ? first_frames(audio.get(), static_cast<Py_ssize_t>(got)) : audio.release();
}

// An optional count (None: -1), 0 or more, or at least 1 when `least` is 1.
bool optional_count(PyObject* obj, const char* name, long long least, long long* out) {
    *out = -1;
    // None leaves -1, which the caller takes as no limit given.
    if (obj == Py_None) return true;
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    *out = PyLong_AsLongLong(index.get());
    // -1 is also a value a caller can pass, so only a pending exception marks a failed conversion.
    // An explicit frames=-1 gets past this line and is refused below, as -1 is under least.
    if (*out == -1 && PyErr_Occurred()) return false;
    if (*out >= least) return true;
    PyErr_Format(PyExc_ValueError, "%s: %s must be %lld or more, not %R", kRead, name, least, obj);
    return false;
}

}  // namespace

PyObject* read_sound(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject *path_obj = nullptr, *rate_obj = Py_None, *channels_obj = Py_None, *frames_obj = Py_None;
    PyObject* dtype_obj = nullptr;
    Py_ssize_t start = 0;
    if (!parse<decl::read>(args, kwds, &path_obj, &rate_obj, &channels_obj, &start, &frames_obj, &dtype_obj))
        return nullptr;
    SampleType type = SampleType::float32;
    long long channels = -1, wanted = -1;
    // Without a dtype the type stays float32. The chain stops at the first bad argument, so just
    // one exception is set.
    if ((dtype_obj && !sample_type_named(dtype_obj, kRead, &type)) ||
        !optional_count(channels_obj, "channels", 1, &channels) ||
        !optional_count(frames_obj, "frames", 0, &wanted))
        return nullptr;
    if (start < 0) {
        PyErr_Format(PyExc_ValueError, "%s: start must be 0 or more, not %zd", kRead, start);
        return nullptr;
    }
    // 0 stands for no rate asked, and the later tests for to_rate > 0 rely on it.
    double to_rate = 0;
    if (rate_obj != Py_None && !sound_rate(rate_obj, kRead, "samplerate", &to_rate)) return nullptr;
    const bool floats = type == SampleType::float32 || type == SampleType::float64;
    // Tested before the file is opened, so an integer dtype with a samplerate is refused even if
    // the file already has that rate.
    if (to_rate > 0 && !floats) {
        PyErr_Format(PyExc_ValueError, "%s: converting the rate gives floats: dtype 'float32' or 'float64'", kRead);
        return nullptr;
    }
    SoundPath path;
    if (!path.take(path_obj)) return nullptr;
    FileReader file;
    bool opened = false;
    without_interpreter_lock([&] { opened = file.open(path.bytes()); });
    if (!opened) return path.raise(kRead, file.reason(), file.os_error());
    // Clamped before the cast so that a huge count cannot overflow int. With channels=5000, kept
    // is briefly 1024 and the next test raises.
    const int kept = channels > 0 ? static_cast<int>(std::min<long long>(channels, 1024)) : file.channels();
    if (channels > 1024) {
        PyErr_Format(PyExc_ValueError, "%s: channels must be at most 1024, not %lld", kRead, channels);
        return nullptr;
    }
    const double from_rate = file.samplerate();
    // Asking for the file's own rate counts as no conversion, so the samples are read directly.
    const bool converting = to_rate > 0 && to_rate != from_rate;
    const int quality = soxr_quality("hq");
    std::string error;
    Ref audio;
    if (file.length_known()) {
        // A start beyond the end gives an empty read, not an error: 1000 frames with start 1200 is
        // -200, raised to 0.
        const long long available = std::max<long long>(file.frames() - start, 0);
        // A request for more than is left is cut to what there is: 500 wanted with 300 available
        // reads 300.
        const long long frames = wanted >= 0 ? std::min(wanted, available) : available;
        const long long out_frames = converting ? resampled_frames(frames, from_rate, to_rate) : frames;
        // A long file that seeks exactly is decoded in stretches at once, then converted.
        const bool staged = converting && reads_in_parallel(file, frames);
        // Worked out in double so that a very large size cannot overflow before it is checked. The
        // staged path holds the decoded input and the output together, so both are counted.
        const double value_bytes = static_cast<double>(kept) * static_cast<double>(sample_bytes(type));
        if (!fits_in_memory(static_cast<double>(out_frames + (staged ? frames : 0)) * value_bytes, kRead,
                            path.name()))
            return nullptr;
        audio = Ref::steal(new_rows(kept, static_cast<Py_ssize_t>(out_frames), type));
        Py_buffer view;
        if (!audio || PyObject_GetBuffer(audio.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0)
            return nullptr;
        long long got = 0;
        const std::vector<void*> rows = row_pointers(view.buf, kept, static_cast<Py_ssize_t>(out_frames), type);
        bool enough = true;
        without_interpreter_lock([&] {
            if (!converting) {
                got = read_in_parallel(file, start, frames, rows.data(), kept, type);
            } else if (staged) {
                try {
                    const std::size_t row_bytes = static_cast<std::size_t>(frames) * sample_bytes(type);
                    // One block holds the channels one after another, row k starting at k *
                    // row_bytes. For 1000 float32 frames in two channels a row is 4000 bytes, so
                    // the second starts at byte 4000.
                    std::vector<unsigned char> decoded(row_bytes * static_cast<std::size_t>(kept));
                    std::vector<void*> in(static_cast<std::size_t>(kept));
                    for (std::size_t k = 0; k < in.size(); ++k) in[k] = decoded.data() + k * row_bytes;
                    const long long read = read_in_parallel(file, start, frames, in.data(), kept, type);
                    // Takes the count really decoded, not frames, so a short read does not feed
                    // the unfilled end of the buffer to the converter.
                    got = soxr_convert(in.data(), read, rows.data(), out_frames, kept, from_rate, to_rate, quality,
                                       type, &error);
                } catch (const std::bad_alloc&) {
                    enough = false;
                }
            } else if (file.skip(start)) {
                got = soxr_convert_file(file, kept, frames, rows.data(), out_frames, to_rate, quality, type,
                                        &error);
            }
        });
        PyBuffer_Release(&view);
        if (!enough) return PyErr_NoMemory();
        if (got < 0) return path.raise(kRead, error, 0);
        if (got < out_frames) audio = Ref::steal(first_frames(audio.get(), static_cast<Py_ssize_t>(got)));
    } else {
        audio = Ref::steal(read_unsized(file, kept, start, wanted, type, converting, to_rate, path));
    }
    // Covers a failed trim as well as a null from read_unsized; both leave audio empty.
    if (!audio) return nullptr;
    const long rate = std::lround(converting ? to_rate : from_rate);
    // N hands the array's reference to the tuple, hence release().
    return Py_BuildValue("(Nl)", audio.release(), rate);
}

}  // namespace sondrel
