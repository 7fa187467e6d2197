// PaAudioDevice: the type, its initialization and the stream lifecycle of one
// PortAudio output stream on the default output device. The engine that fills
// the stream's two buffers (the monitor thread and its ticks) is in monitor.cpp.
#include "binding/device/paaudiodevice.h"
#include "binding/device/paaudiodevice_decl.h"

#include <portaudio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "binding/device/portaudio_setup.h"
#include "binding/host/plugin_args.h"
#include "native/processor/settings.h"
#include "native/base/sample_formats.h"
#include "binding/core/registry.h"

namespace sondrel {

void raise_device_error(const char* method, const char* text) {
    PyErr_Format(PyExc_Exception, "PaAudioDevice.%s: %s", method, text);
}

bool require_state(PaAudioDeviceObject* self, const char* method) {
    if (self->state) return true;
    raise_device_error(method, "PaAudioDevice is not initialised");
    return false;
}

bool set_is_open(long value) {
    Ref v = Ref::steal(PyLong_FromLong(value));
    return v && set_module_global("_isOpen", v.get());
}

namespace {

const char kNotOpen[] = "PaAudioDevice is not open";
const char kNotRunning[] = "PaAudioDevice is not running";

// What plug-ins and PortAudio are given: past these a plug-in told the rate
// crashes or answers NaN, and a block of that many frames is no stream buffer.
constexpr int kMaxFrames = 1 << 20;

// Calls a method looked up on the instance, so a subclass's override is used.
bool call_own_method(PyObject* self, const char* name) {
    Ref r = Ref::steal(PyObject_CallMethod(self, name, nullptr));
    return static_cast<bool>(r);
}

// Devices holding a stream; a child process forgets them (forget_streams_after_fork).
std::vector<PaAudioDeviceObject*> g_streaming;

void set_stream(PaAudioDeviceObject* self, PaStream* stream) {
    self->stream = stream;
    self->opened = stream != nullptr;
    auto it = std::find(g_streaming.begin(), g_streaming.end(), self);
    if (it == g_streaming.end()) {
        if (stream) g_streaming.push_back(self);
    } else if (!stream) {
        g_streaming.erase(it);
    }
}

// ---- allocation, collection, destruction ----

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    Wakeup* wakeup = new (std::nothrow) Wakeup;
    if (!wakeup || !wakeup->ok()) {
        delete wakeup;
        return PyErr_NoMemory();
    }
    auto* self = as_device(type->tp_alloc(type, 0));
    if (!self) {
        delete wakeup;
        return nullptr;
    }
    self->stop_requested = new_none();
    self->monitor_lock = new_none();
    self->attached = new_none();
    self->reduction = 1.0f;
    self->wakeup = wakeup;
    return reinterpret_cast<PyObject*>(self);
}

constexpr auto obj_traverse = traverse_fields<PaAudioDeviceObject, &PaAudioDeviceObject::stop_requested,
                                              &PaAudioDeviceObject::monitor_lock, &PaAudioDeviceObject::attached>;
constexpr auto obj_clear = clear_fields<PaAudioDeviceObject, &PaAudioDeviceObject::stop_requested,
                                        &PaAudioDeviceObject::monitor_lock, &PaAudioDeviceObject::attached>;

// A device dropped while its stream is open: the stream is closed (which aborts
// it) before the record it calls back into is freed, and the process-wide
// "a stream is open" flag is cleared with it.
void release_stream(PaAudioDeviceObject* self) {
    if (!self->stream) return;
    Pa_CloseStream(self->stream);
    set_stream(self, nullptr);
    self->running = 0;
    KeptError kept;  // the module may already be torn down at exit: a failure is dropped
    set_is_open(0);
}

// Before the fields are cleared. Nothing else can reach the native parts by
// then: the monitor thread and every timer hold a reference to the device, and
// the stream, which calls back into the record, is closed first.
void release_native(PyObject* o) {
    auto* self = as_device(o);
    release_stream(self);
    delete self->state;
    self->state = nullptr;
    delete[] self->mixbuff;
    self->mixbuff = nullptr;
    delete self->wakeup;
    self->wakeup = nullptr;
}

// ---- construction: parse, size, install ----

// The five keywords; any other keyword is accepted and ignored (PaGetInfo's
// probe passes exactrate=1).
PyObject* known_keywords(PyObject* kwds, const char* const * kwlist) {
    PyObject* known = PyDict_New();
    if (!known || !kwds) return known;
    for (const char* const * k = kwlist; *k; ++k) {
        PyObject* v = PyDict_GetItemString(kwds, *k);  // borrowed
        if (v && PyDict_SetItemString(known, *k, v) < 0) {
            Py_DECREF(known);
            return nullptr;
        }
    }
    return known;
}

// What the arguments ask for, checked. Nothing of the device changes while
// they are read, so a refused argument leaves it (and what plug-ins are told) as it was.
struct DeviceSettings {
    int samplerate = 0;
    int channels = 0;
    int nframes = 0;
    float host_rate = 0;  // the rate plug-ins are told: the float conversion of the argument
    PaSampleFormat format = 0;
    int sample_bytes = 0;
    int outbuff_bytes = 0;  // from the size table, with Python arithmetic on the arguments
};

bool parse_settings(PyObject* args, PyObject* kwds, DeviceSettings& out) {
    Ref default_rate = Ref::steal(PyLong_FromLong(44100)), default_channels = Ref::steal(PyLong_FromLong(2));
    Ref default_format = Ref::steal(PyUnicode_FromString("int16"));
    Ref default_nframes = Ref::steal(PyLong_FromLong(4096));
    Ref known = Ref::steal(known_keywords(kwds, decl::PaAudioDevice::init::kwlist));
    if (!default_rate || !default_channels || !default_format || !default_nframes || !known) return false;
    PyObject *samplerate = default_rate.get(), *channels = default_channels.get();
    PyObject *format = default_format.get(), *nframes = default_nframes.get(), *inbufs = nullptr;
    if (!parse<decl::PaAudioDevice::init>(args, known.get(), &samplerate, &channels, &format, &nframes, &inbufs))
        return false;

    if (!object_to_int(channels, &out.channels, true) || !object_to_int(samplerate, &out.samplerate, true))
        return false;
    // The stream's format: a name gives its code, anything else int16 (code 2).
    Ref codes_by_name = Ref::steal(module_global("_sampleFormatsMap1"));
    Ref fallback = Ref::steal(PyLong_FromLong(sample_format("int16").code));
    Ref code_obj = codes_by_name && fallback
                       ? Ref::steal(PyObject_CallMethod(codes_by_name.get(), "get", "OO", format, fallback.get()))
                       : Ref();
    int format_code = 0;
    if (!code_obj || !object_to_int(code_obj.get(), &format_code, true) ||
        !object_to_int(nframes, &out.nframes, true))
        return false;
    if (out.channels < 1 || out.nframes < 1) {
        PyErr_SetString(PyExc_ValueError, "PaAudioDevice.__init__: channels and nframes must be at least 1");
        return false;
    }
    if (out.nframes > kMaxFrames) {
        PyErr_Format(PyExc_Exception, "PaAudioDevice.__init__: nframes %R is outside 1..%d", nframes, kMaxFrames);
        return false;
    }
    const double host_rate = PyFloat_AsDouble(samplerate);
    if (host_rate == -1.0 && PyErr_Occurred()) return false;
    if (!(host_rate >= 1.0 && host_rate <= kMaxSamplerate)) {
        PyErr_Format(PyExc_Exception, "PaAudioDevice.__init__: samplerate %R is outside 1..%d Hz", samplerate,
                     static_cast<int>(kMaxSamplerate));
        return false;
    }
    out.host_rate = static_cast<float>(host_rate);
    out.sample_bytes = format_bytes(format_code);
    out.format = portaudio_format(format_code);
    if (out.sample_bytes == 0 || out.format == 0) {
        PyErr_Format(PyExc_ValueError, "PaAudioDevice.__init__: unknown sample format code %d", format_code);
        return false;
    }

    // A format that is neither a name nor a code raises KeyError here.
    Ref sizes = Ref::steal(module_global("_sampleFormatSizes"));
    Ref size = sizes ? Ref::steal(PyObject_GetItem(sizes.get(), format)) : Ref();
    Ref product = size ? Ref::steal(PyNumber_Multiply(nframes, channels)) : Ref();
    Ref total = product ? Ref::steal(PyNumber_Multiply(product.get(), size.get())) : Ref();
    return total && object_to_int(total.get(), &out.outbuff_bytes, true);
}

// Everything a construction allocates, made before the device is touched.
struct DeviceParts {
    std::unique_ptr<DeviceState> state;
    std::unique_ptr<float[]> mixbuff;
    Ref attached;
};

bool size_parts(const DeviceSettings& s, DeviceParts& out) {
    // A code given as `format` sizes the buffers for one format while the stream
    // plays another: each buffer holds at least what one stream buffer needs.
    const long long values = static_cast<long long>(s.nframes) * s.channels;
    const long long stream_bytes = values * s.sample_bytes;
    const long long slot_bytes = std::max<long long>(s.outbuff_bytes, stream_bytes);
    if (values * static_cast<long long>(sizeof(float)) > INT_MAX || slot_bytes > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "PaAudioDevice.__init__: buffers too large");
        return false;
    }
    out.state = new_device_state(s.samplerate, s.channels, s.format, s.nframes, static_cast<int>(slot_bytes),
                                 static_cast<int>(stream_bytes));
    out.mixbuff.reset(new (std::nothrow) float[static_cast<std::size_t>(values)]());
    if (!out.state || !out.mixbuff) {
        PyErr_NoMemory();
        return false;
    }
    out.attached = Ref::steal(PyList_New(0));
    return static_cast<bool>(out.attached);
}

// The new record and buffers replace the old; then PortAudio is started (once
// per process) and plug-ins are told the rate and block size.
bool install(PaAudioDeviceObject* self, const DeviceSettings& s, DeviceParts& parts) {
    self->running = 0;
    set_field(self->attached, std::move(parts.attached));
    delete self->state;
    delete[] self->mixbuff;
    self->state = parts.state.release();
    self->state->freed = self->wakeup;
    self->mixbuff = parts.mixbuff.release();
    self->reduction = 1.0f;
    if (!ensure_portaudio("PaAudioDevice.__init__: Pa_Initialize failed!")) return false;
    // Plug-ins without a rate of their own follow the last device made.
    plugin_defaults().samplerate.store(s.host_rate, std::memory_order_relaxed);
    plugin_defaults().blocksize.store(s.nframes, std::memory_order_relaxed);
    return true;
}

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    auto* self = as_device(o);
    DeviceSettings settings;
    if (!parse_settings(args, kwds, settings)) return -1;
    if (self->opened) {  // the stream calls back into the record this would replace
        raise_device_error("__init__", "PaAudioDevice is open");
        return -1;
    }
    DeviceParts parts;
    if (!size_parts(settings, parts) || !install(self, settings, parts)) return -1;
    return 0;
}

// ---- stream lifecycle ----

PyObject* PaAudioDevice_open(PyObject* o) {
    auto* self = as_device(o);
    Ref is_open = Ref::steal(module_global("_isOpen"));
    int taken = is_open ? PyObject_IsTrue(is_open.get()) : -1;
    if (taken < 0) return nullptr;
    if (taken) {
        raise_device_error("open", "another PaAudioDevice is currently open");
        return nullptr;
    }
    if (self->opened) {
        raise_device_error("open", "PaAudioDevice is already open");
        return nullptr;
    }
    if (!require_state(self, "open")) return nullptr;
    watch_forks();
    DeviceState& s = *self->state;

    PaStreamParameters out{};
    PaStream* stream = nullptr;
    PaError err;
    {
        QuietAudioLibraries quiet;
        out.device = Pa_GetDefaultOutputDevice();
        out.channelCount = s.channels;
        out.sampleFormat = s.pa_format;
        const PaDeviceInfo* info = out.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(out.device);
        out.suggestedLatency = info ? info->defaultHighOutputLatency : 0.0;  // the library's own choice
        out.hostApiSpecificStreamInfo = nullptr;
        err = Pa_OpenStream(&stream, nullptr, &out, s.samplerate, static_cast<unsigned long>(s.nframes), paNoFlag,
                            stream_callback, &s);
    }
    if (err != paNoError) {
        const char* text = Pa_GetErrorText(err);
        if (err == paUnanticipatedHostError) {
            // A line of the module's output, not a debug leftover: it stays.
            native_printf("PaAudioDevice.open: err=%d\n", err);
            // The host API's own description says more than the generic text.
            const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
            if (host && host->errorText && host->errorText[0]) text = host->errorText;
        }
        raise_device_error("open", text);
        return nullptr;
    }
    // PortAudio gives the buffer beyond the first callback's as the latency.
    const PaStreamInfo* info = Pa_GetStreamInfo(stream);
    const double ahead = info ? info->outputLatency * s.samplerate / s.nframes : 0.0;
    set_start_burst(s, 1 + static_cast<int>(std::lround(std::clamp(ahead, 0.0, 64.0))));
    set_stream(self, stream);
    if (!set_is_open(1)) {
        release_stream(self);
        return nullptr;
    }
    return new_none();
}

PyObject* PaAudioDevice_close(PyObject* o) {
    auto* self = as_device(o);
    if (!self->opened) {
        raise_device_error("close", kNotOpen);
        return nullptr;
    }
    if (self->running && !call_own_method(o, "stop")) return nullptr;
    if (!self->opened) return new_none();  // an overriding stop() closed it already
    PaError err = Pa_CloseStream(self->stream);
    if (err != paNoError) {
        raise_device_error("close", Pa_GetErrorText(err));
        return nullptr;
    }
    set_stream(self, nullptr);
    if (!set_is_open(0)) return nullptr;
    return new_none();
}

// The checks start, stop and abort share: open, and running (or not) as needed.
bool check_state(PaAudioDeviceObject* self, const char* method, int want_running) {
    if (!self->opened) {
        raise_device_error(method, kNotOpen);
        return false;
    }
    if (want_running && !self->running) {
        raise_device_error(method, kNotRunning);
        return false;
    }
    if (!want_running && self->running) {
        raise_device_error(method, "PaAudioDevice is already running");
        return false;
    }
    return true;
}

PyObject* PaAudioDevice_start(PyObject* o) {
    auto* self = as_device(o);
    if (!check_state(self, "start", 0)) return nullptr;
    self->reduction = 1.0f;
    self->state->playing.store(0, std::memory_order_relaxed);
    self->state->start_kept = 0;
    // The stream's first burst of callbacks plays buffers filled before it
    // starts, not the silence it would find otherwise.
    fill_before_start(o);
    // A source's Python code may have closed or started the device meanwhile.
    if (!check_state(self, "start", 0)) return nullptr;
    DeviceState& s = *self->state;
    arm_start(s);
    PaError err = Pa_StartStream(self->stream);
    if (err != paNoError) {
        s.lead_in.store(0, std::memory_order_relaxed);
        raise_device_error("start", Pa_GetErrorText(err));
        return nullptr;
    }
    self->running = 1;
    if (!call_own_method(o, "_monitor_start")) return nullptr;
    return new_none();
}

PyObject* PaAudioDevice_stop(PyObject* o) {
    auto* self = as_device(o);
    if (!check_state(self, "stop", 1)) return nullptr;
    PaError err = Pa_StopStream(self->stream);
    if (err != paNoError && err != paStreamIsStopped) {  // after abort the stream is stopped already
        raise_device_error("stop", Pa_GetErrorText(err));
        return nullptr;
    }
    if (!call_own_method(o, "_monitor_stop")) return nullptr;
    self->running = 0;
    return new_none();
}

PyObject* PaAudioDevice_abort(PyObject* o) {
    auto* self = as_device(o);
    if (!check_state(self, "abort", 1)) return nullptr;
    PaError err = Pa_AbortStream(self->stream);
    if (err != paNoError && err != paStreamIsStopped) {  // a second abort finds it stopped: nothing to do
        raise_device_error("abort", Pa_GetErrorText(err));
        return nullptr;
    }
    return new_none();
}

PyObject* PaAudioDevice_is_active(PyObject* o) {
    return PyLong_FromLong(Pa_IsStreamActive(as_device(o)->stream));  // invalid-stream code without a stream
}

// ---- sources ----

PyObject* PaAudioDevice_attach(PyObject* o, PyObject* args, PyObject* kwds) {
    auto* self = as_device(o);
    PyObject* link = nullptr;
    if (!parse<decl::PaAudioDevice::attach>(args, kwds, &link)) return nullptr;
    Ref source;
    int is = PyObject_IsInstance(link, reinterpret_cast<PyObject*>(&AudioSnippetType));
    if (is < 0) return nullptr;
    if (is) {  // a snippet plays once, through a loop of its own
        Ref call_args = Ref::steal(PyTuple_Pack(1, link));
        Ref call_kw = Ref::steal(Py_BuildValue("{s:i}", "loops", 0));
        if (!call_args || !call_kw) return nullptr;
        source = Ref::steal(
            PyObject_Call(reinterpret_cast<PyObject*>(&AudioLoopType), call_args.get(), call_kw.get()));
        if (!source) return nullptr;
    } else {
        for (PyTypeObject* type : {&AudioLoopType, &PluginType}) {
            is = PyObject_IsInstance(link, reinterpret_cast<PyObject*>(type));
            if (is < 0) return nullptr;
            if (is) {
                source = Ref::borrow(link);
                break;
            }
        }
    }
    if (!source) {  // refused with two printed lines, not an exception: tests read them
        Ref line = Ref::steal(PyUnicode_FromFormat("link= %S", link));
        if (!py_print_text("You must attach an AudioSnippet, AudioLoop, or VstPlugin") || !line ||
            !py_print(line.get()))
            return nullptr;
        return new_none();
    }
    Ref attached = Ref::borrow(self->attached);
    Ref r = Ref::steal(PyObject_CallMethod(attached.get(), "append", "O", source.get()));
    if (!r) return nullptr;
    if (self->state) set_sources_attached(*self->state, true);
    self->wakeup->signal();  // a monitor waiting for something to do has it now
    return new_none();
}

PyObject* PaAudioDevice_reset_reduction(PyObject* o) {
    as_device(o)->reduction = 1.0f;
    return new_none();
}

}  // namespace

// The stream, its connection to the audio server and the audio thread are the
// parent's: the child neither plays nor closes them, and its devices are closed.
void forget_streams_after_fork() {
    if (g_streaming.empty()) return;
    for (PaAudioDeviceObject* d : g_streaming) {
        d->stream = nullptr;
        d->opened = 0;
        d->running = 0;
    }
    g_streaming.clear();
    if (!set_is_open(0)) PyErr_Clear();
}

namespace {

// Gaps while a source was attached: callbacks that found no filled buffer,
// and underflows the audio library reported.
PyObject* PaAudioDevice_underruns(PyObject* o) {
    auto* self = as_device(o);
    return PyLong_FromLong(self->state ? self->state->underruns.load(std::memory_order_relaxed) : 0);
}

PyMethodDef obj_methods[] = {
    SONDREL_DEF(decl::PaAudioDevice::_monitor_start, PaAudioDevice_monitor_start),
    SONDREL_DEF(decl::PaAudioDevice::_monitor_stop, PaAudioDevice_monitor_stop),
    SONDREL_DEF(decl::PaAudioDevice::_tick, PaAudioDevice_tick),
    SONDREL_DEF(decl::PaAudioDevice::_monitor_start_real, PaAudioDevice_monitor_start_real),
    SONDREL_DEF(decl::PaAudioDevice::attach, PaAudioDevice_attach),
    SONDREL_DEF(decl::PaAudioDevice::open, PaAudioDevice_open),
    SONDREL_DEF(decl::PaAudioDevice::close, PaAudioDevice_close),
    SONDREL_DEF(decl::PaAudioDevice::start, PaAudioDevice_start),
    SONDREL_DEF(decl::PaAudioDevice::stop, PaAudioDevice_stop),
    SONDREL_DEF(decl::PaAudioDevice::abort, PaAudioDevice_abort),
    SONDREL_DEF(decl::PaAudioDevice::is_active, PaAudioDevice_is_active),
    SONDREL_DEF(decl::PaAudioDevice::reset_reduction, PaAudioDevice_reset_reduction),
    SONDREL_DEF(decl::PaAudioDevice::_underruns, PaAudioDevice_underruns),
    SONDREL_METHODS_END,
};

}  // namespace

PyTypeObject PaAudioDeviceType = make_class<obj_clear, release_native>(
    "sondrel.PaAudioDevice", sizeof(PaAudioDeviceObject), decl::PaAudioDevice::init::doc, nullptr,
    {obj_new, SONDREL_INIT(decl::PaAudioDevice::init, obj_init), obj_traverse, obj_methods});

}  // namespace sondrel
