// PaAudioDevice: one PortAudio output stream on the default output device, its
// two device buffers, and the playback engine that fills them from the
// attached sources (attach, the monitor thread and its ticks).
#include <portaudio.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <vector>

#include "device/device_state.h"
#include "device/portaudio_setup.h"
#include "host/vst_host.h"
#include "module/binding.h"
#include "module/formats.h"
#include "module/registry.h"

namespace sondrel {
namespace {

struct PaAudioDeviceObject {
    PyObject_HEAD
    DeviceState* state;  // owned; shared with the stream callback while the stream is open
    PaStream* stream;
    int opened;
    int running;
    PyObject* stop_requested;
    PyObject* monitor_lock;
    PyObject* attached;
    float* mixbuff;  // owned; nframes × channels values
    float reduction;
    int ticking;  // a tick is running: another one returns at once
};

PaAudioDeviceObject* as_device(PyObject* o) { return reinterpret_cast<PaAudioDeviceObject*>(o); }

const char kNotOpen[] = "PaAudioDevice is not open";
const char kNotRunning[] = "PaAudioDevice is not running";

// Exception("PaAudioDevice.<method>: <text>").
void raise_device_error(const char* method, const char* text) {
    PyErr_Format(PyExc_Exception, "PaAudioDevice.%s: %s", method, text);
}

// A device whose __init__ never ran has no record to work on.
bool require_state(PaAudioDeviceObject* self, const char* method) {
    if (self->state) return true;
    raise_device_error(method, "PaAudioDevice is not initialised");
    return false;
}

bool set_is_open(long value) {
    Ref v = Ref::steal(PyLong_FromLong(value));
    return v && set_module_global("_isOpen", v.get());
}

// Calls a method looked up on the instance, so a subclass's override is used.
bool call_own_method(PyObject* self, const char* name) {
    Ref r = Ref::steal(PyObject_CallMethod(self, name, nullptr));
    return static_cast<bool>(r);
}

// ---- allocation, collection, destruction ----

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_device(type->tp_alloc(type, 0));
    if (self) {
        self->stop_requested = new_none();
        self->monitor_lock = new_none();
        self->attached = new_none();
        self->reduction = 1.0f;
    }
    return reinterpret_cast<PyObject*>(self);
}

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = as_device(o);
    Py_VISIT(self->stop_requested);
    Py_VISIT(self->monitor_lock);
    Py_VISIT(self->attached);
    return 0;
}

int obj_clear(PyObject* o) {
    auto* self = as_device(o);
    set_field(self->stop_requested, new_none());
    set_field(self->monitor_lock, new_none());
    set_field(self->attached, new_none());
    return 0;
}

// A device dropped while its stream is open: the stream is closed (which aborts
// it) before the record it calls back into is freed, and the process-wide
// "a stream is open" flag is cleared with it.
void release_stream(PaAudioDeviceObject* self) {
    if (!self->stream) return;
    Pa_CloseStream(self->stream);
    self->stream = nullptr;
    self->opened = 0;
    self->running = 0;
    KeptError kept;  // the module may already be torn down at exit: a failure is dropped
    set_is_open(0);
}

void obj_dealloc(PyObject* o) {
    auto* self = as_device(o);
    PyObject_GC_UnTrack(o);
    release_stream(self);
    obj_clear(o);
    delete self->state;
    delete[] self->mixbuff;
    Py_TYPE(o)->tp_free(o);
}

// ---- construction ----


// The five keywords; any other keyword is accepted and ignored (PaGetInfo's
// probe passes exactrate=1).
PyObject* known_keywords(PyObject* kwds, const char* const* kwlist) {
    PyObject* known = PyDict_New();
    if (!known || !kwds) return known;
    for (const char* const* k = kwlist; *k; ++k) {
        PyObject* v = PyDict_GetItemString(kwds, *k);  // borrowed
        if (v && PyDict_SetItemString(known, *k, v) < 0) {
            Py_DECREF(known);
            return nullptr;
        }
    }
    return known;
}

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"samplerate", "channels", "format", "nframes", "inbufs", nullptr};
    const char* fname = "sondrel.PaAudioDevice.__init__";
    auto* self = as_device(o);
    Ref default_rate = Ref::steal(PyLong_FromLong(44100)), default_channels = Ref::steal(PyLong_FromLong(2));
    Ref default_format = Ref::steal(PyUnicode_FromString("int16"));
    Ref default_nframes = Ref::steal(PyLong_FromLong(4096));
    Ref known = Ref::steal(known_keywords(kwds, kwlist));
    if (!default_rate || !default_channels || !default_format || !default_nframes || !known)
        return SONDREL_TRACEBACK(fname), -1;
    PyObject *samplerate = default_rate.get(), *channels = default_channels.get();
    PyObject *format = default_format.get(), *nframes = default_nframes.get(), *inbufs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, known.get(), "|OOOOO:PaAudioDevice", const_cast<char**>(kwlist),
                                     &samplerate, &channels, &format, &nframes, &inbufs))
        return SONDREL_TRACEBACK(fname), -1;
    if (self->opened) {  // the stream calls back into the record this would replace
        raise_device_error("__init__", "PaAudioDevice is open");
        return SONDREL_TRACEBACK(fname), -1;
    }

    self->running = 0;
    Ref attached = Ref::steal(PyList_New(0));
    if (!attached) return SONDREL_TRACEBACK(fname), -1;
    set_field(self->attached, attached.release());

    int n_channels = 0, rate = 0, n_frames = 0;
    if (!object_to_int(channels, &n_channels, true) || !object_to_int(samplerate, &rate, true))
        return SONDREL_TRACEBACK(fname), -1;
    // The stream's format: a name gives its code, anything else int16 (code 2).
    Ref map1 = Ref::steal(module_global("_sampleFormatsMap1"));
    Ref fallback = Ref::steal(PyLong_FromLong(sample_format("int16").code));
    Ref code_obj = map1 && fallback ? Ref::steal(PyObject_CallMethod(map1.get(), "get", "OO", format, fallback.get()))
                                    : Ref();
    int format_code = 0;
    if (!code_obj || !object_to_int(code_obj.get(), &format_code, true) || !object_to_int(nframes, &n_frames, true))
        return SONDREL_TRACEBACK(fname), -1;
    if (n_channels < 1 || n_frames < 1) {
        PyErr_SetString(PyExc_ValueError, "PaAudioDevice.__init__: channels and nframes must be at least 1");
        return SONDREL_TRACEBACK(fname), -1;
    }
    const int sample_bytes = format_bytes(format_code);
    if (sample_bytes == 0 || portaudio_format(format_code) == 0) {
        PyErr_Format(PyExc_ValueError, "PaAudioDevice.__init__: unknown sample format code %d", format_code);
        return SONDREL_TRACEBACK(fname), -1;
    }

    // outbuff_bytes from the size table, with Python arithmetic on the arguments
    // themselves (a format that is neither a name nor a code raises KeyError).
    Ref sizes = Ref::steal(module_global("_sampleFormatSizes"));
    Ref size = sizes ? Ref::steal(PyObject_GetItem(sizes.get(), format)) : Ref();
    Ref product = size ? Ref::steal(PyNumber_Multiply(nframes, channels)) : Ref();
    Ref total = product ? Ref::steal(PyNumber_Multiply(product.get(), size.get())) : Ref();
    int outbuff_bytes = 0;
    if (!total || !object_to_int(total.get(), &outbuff_bytes, true)) return SONDREL_TRACEBACK(fname), -1;

    // A code given as `format` sizes the buffers for one format while the stream
    // plays another: each buffer holds at least what one stream buffer needs.
    const long long values = static_cast<long long>(n_frames) * n_channels;
    const long long stream_bytes = values * sample_bytes;
    const long long alloc_bytes = std::max<long long>(outbuff_bytes, stream_bytes);
    if (values * static_cast<long long>(sizeof(float)) > INT_MAX || alloc_bytes > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "PaAudioDevice.__init__: buffers too large");
        return SONDREL_TRACEBACK(fname), -1;
    }
    std::unique_ptr<DeviceState> state = new_device_state(rate, n_channels, format_code, n_frames,
                                                          static_cast<int>(alloc_bytes),
                                                          static_cast<int>(stream_bytes));
    std::unique_ptr<float[]> mixbuff(new (std::nothrow) float[static_cast<std::size_t>(values)]());
    if (!state || !mixbuff) {
        PyErr_NoMemory();
        return SONDREL_TRACEBACK(fname), -1;
    }
    delete self->state;
    delete[] self->mixbuff;
    self->state = state.release();
    self->mixbuff = mixbuff.release();
    self->reduction = 1.0f;

    if (!ensure_portaudio("PaAudioDevice.__init__: Pa_Initialize failed!")) return SONDREL_TRACEBACK(fname), -1;
    const double host_rate = PyFloat_AsDouble(samplerate);
    if (host_rate == -1.0 && PyErr_Occurred()) return SONDREL_TRACEBACK(fname), -1;
    vst_set_samplerate(static_cast<float>(host_rate), n_frames);
    return 0;
}

// ---- stream lifecycle ----

PyObject* PaAudioDevice_open(PyObject* o, PyObject* args, PyObject* kwds) {
    const char* fname = "sondrel.PaAudioDevice.open";
    auto* self = as_device(o);
    if (!parse_no_args(args, kwds, "open")) return SONDREL_FAIL(fname);
    Ref is_open = Ref::steal(module_global("_isOpen"));
    int taken = is_open ? PyObject_IsTrue(is_open.get()) : -1;
    if (taken < 0) return SONDREL_FAIL(fname);
    if (taken) {
        raise_device_error("open", "another PaAudioDevice is currently open");
        return SONDREL_FAIL(fname);
    }
    if (self->opened) {
        raise_device_error("open", "PaAudioDevice is already open");
        return SONDREL_FAIL(fname);
    }
    if (!require_state(self, "open")) return SONDREL_FAIL(fname);
    DeviceState& s = *self->state;

    PaStreamParameters out{};
    out.device = Pa_GetDefaultOutputDevice();
    out.channelCount = s.channels;
    out.sampleFormat = s.pa_format;
    const PaDeviceInfo* info = out.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(out.device);
    out.suggestedLatency = info ? info->defaultHighOutputLatency : 0.0;  // the library's own choice
    out.hostApiSpecificStreamInfo = nullptr;
    PaStream* stream = nullptr;
    PaError err = Pa_OpenStream(&stream, nullptr, &out, s.samplerate, s.nframes, paNoFlag, stream_callback, &s);
    if (err != paNoError) {
        const char* text = Pa_GetErrorText(err);
        if (err == paUnanticipatedHostError) {
            native_printf("PaAudioDevice.open: err=%d\n", err);
            // The host API's own description says more than the generic text.
            const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
            if (host && host->errorText && host->errorText[0]) text = host->errorText;
        }
        raise_device_error("open", text);
        return SONDREL_FAIL(fname);
    }
    self->stream = stream;
    self->opened = 1;
    if (!set_is_open(1)) {
        release_stream(self);
        return SONDREL_FAIL(fname);
    }
    Py_RETURN_NONE;
}

PyObject* PaAudioDevice_close(PyObject* o, PyObject* args, PyObject* kwds) {
    const char* fname = "sondrel.PaAudioDevice.close";
    auto* self = as_device(o);
    if (!parse_no_args(args, kwds, "close")) return SONDREL_FAIL(fname);
    if (!self->opened) {
        raise_device_error("close", kNotOpen);
        return SONDREL_FAIL(fname);
    }
    if (self->running && !call_own_method(o, "stop")) return SONDREL_FAIL(fname);
    if (!self->opened) Py_RETURN_NONE;  // an overriding stop() closed it already
    PaError err = Pa_CloseStream(self->stream);
    if (err != paNoError) {
        raise_device_error("close", Pa_GetErrorText(err));
        return SONDREL_FAIL(fname);
    }
    self->stream = nullptr;
    self->opened = 0;
    if (!set_is_open(0)) return SONDREL_FAIL(fname);
    Py_RETURN_NONE;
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

PyObject* PaAudioDevice_start(PyObject* o, PyObject* args, PyObject* kwds) {
    const char* fname = "sondrel.PaAudioDevice.start";
    auto* self = as_device(o);
    if (!parse_no_args(args, kwds, "start")) return SONDREL_FAIL(fname);
    if (!check_state(self, "start", 0)) return SONDREL_FAIL(fname);
    PaError err = Pa_StartStream(self->stream);
    if (err != paNoError) {
        raise_device_error("start", Pa_GetErrorText(err));
        return SONDREL_FAIL(fname);
    }
    self->running = 1;
    self->reduction = 1.0f;
    self->state->playing.store(0, std::memory_order_relaxed);
    if (!call_own_method(o, "_monitor_start")) return SONDREL_FAIL(fname);
    Py_RETURN_NONE;
}

PyObject* PaAudioDevice_stop(PyObject* o, PyObject* args, PyObject* kwds) {
    const char* fname = "sondrel.PaAudioDevice.stop";
    auto* self = as_device(o);
    if (!parse_no_args(args, kwds, "stop")) return SONDREL_FAIL(fname);
    if (!check_state(self, "stop", 1)) return SONDREL_FAIL(fname);
    PaError err = Pa_StopStream(self->stream);
    if (err != paNoError && err != paStreamIsStopped) {  // after abort the stream is stopped already
        raise_device_error("stop", Pa_GetErrorText(err));
        return SONDREL_FAIL(fname);
    }
    if (!call_own_method(o, "_monitor_stop")) return SONDREL_FAIL(fname);
    self->running = 0;
    Py_RETURN_NONE;
}

PyObject* PaAudioDevice_abort(PyObject* o, PyObject* args, PyObject* kwds) {
    const char* fname = "sondrel.PaAudioDevice.abort";
    auto* self = as_device(o);
    if (!parse_no_args(args, kwds, "abort")) return SONDREL_FAIL(fname);
    if (!check_state(self, "abort", 1)) return SONDREL_FAIL(fname);
    PaError err = Pa_AbortStream(self->stream);
    if (err != paNoError && err != paStreamIsStopped) {  // a second abort finds it stopped: nothing to do
        raise_device_error("abort", Pa_GetErrorText(err));
        return SONDREL_FAIL(fname);
    }
    Py_RETURN_NONE;
}

PyObject* PaAudioDevice_is_active(PyObject* o, PyObject* args, PyObject* kwds) {
    if (!parse_no_args(args, kwds, "is_active")) return SONDREL_FAIL("sondrel.PaAudioDevice.is_active");
    return PyLong_FromLong(Pa_IsStreamActive(as_device(o)->stream));  // invalid-stream code without a stream
}

// ---- the engine: sources, monitor, ticks ----

// When the last source is gone, playing starts over with the next one attached.
void set_sources_attached(DeviceState& s, bool any) {
    if (!any && s.sources_attached.load(std::memory_order_relaxed)) s.playing.store(0, std::memory_order_relaxed);
    s.sources_attached.store(any, std::memory_order_relaxed);
}

PyObject* PaAudioDevice_attach(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"link", nullptr};
    const char* fname = "sondrel.PaAudioDevice.attach";
    auto* self = as_device(o);
    PyObject* link = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:attach", const_cast<char**>(kwlist), &link))
        return SONDREL_FAIL(fname);
    Ref source;
    int is = PyObject_IsInstance(link, reinterpret_cast<PyObject*>(&AudioSnippetType));
    if (is < 0) return SONDREL_FAIL(fname);
    if (is) {  // a snippet plays once, through a loop of its own
        Ref call_args = Ref::steal(PyTuple_Pack(1, link));
        Ref call_kw = Ref::steal(Py_BuildValue("{s:i}", "loops", 0));
        if (!call_args || !call_kw) return SONDREL_FAIL(fname);
        source = Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&AudioLoopType), call_args.get(), call_kw.get()));
        if (!source) return SONDREL_FAIL(fname);
    } else {
        for (PyTypeObject* type : {&AudioLoopType, &VstPluginType}) {
            is = PyObject_IsInstance(link, reinterpret_cast<PyObject*>(type));
            if (is < 0) return SONDREL_FAIL(fname);
            if (is) {
                source = Ref::borrow(link);
                break;
            }
        }
    }
    if (!source) {
        Ref line = Ref::steal(PyUnicode_FromFormat("link= %S", link));
        if (!py_print_text("You must attach an AudioSnippet, AudioLoop, or VstPlugin") || !line ||
            !py_print(line.get()))
            return SONDREL_FAIL(fname);
        Py_RETURN_NONE;
    }
    Ref attached = Ref::borrow(self->attached);
    Ref r = Ref::steal(PyObject_CallMethod(attached.get(), "append", "O", source.get()));
    if (!r) return SONDREL_FAIL(fname);
    if (self->state) set_sources_attached(*self->state, true);
    Py_RETURN_NONE;
}

PyObject* PaAudioDevice_reset_reduction(PyObject* o, PyObject* args, PyObject* kwds) {
    if (!parse_no_args(args, kwds, "reset_reduction")) return SONDREL_FAIL("sondrel.PaAudioDevice.reset_reduction");
    as_device(o)->reduction = 1.0f;
    Py_RETURN_NONE;
}

// The monitor thread holds monitor_lock while it runs.
bool release_monitor_lock(PaAudioDeviceObject* self) {
    Ref lock = Ref::borrow(self->monitor_lock);
    Ref released = Ref::steal(PyObject_CallMethod(lock.get(), "release", nullptr));
    return static_cast<bool>(released);
}

// Returns once the monitor thread has left its loop and released the lock.
bool wait_for_monitor(PaAudioDeviceObject* self) {
    set_field(self->stop_requested, PyLong_FromLong(1));
    Ref lock = Ref::borrow(self->monitor_lock);
    Ref acquired = Ref::steal(PyObject_CallMethod(lock.get(), "acquire", nullptr));
    return acquired && release_monitor_lock(self);
}

// Devices whose monitor thread runs; each is kept alive by its thread.
std::vector<PaAudioDeviceObject*> g_monitored;

// A script that ends while a device runs: interpreter shutdown first waits for
// the threading module's threads, and the monitor would start timers for ever.
// This hook, run by that shutdown before it waits, ends every monitor, so the
// last timers finish and no monitor or tick is left inside the module when the
// interpreter goes. The stream itself plays on until the process ends.
PyObject* stop_monitors_at_exit(PyObject*, PyObject*) {
    std::vector<Ref> devices;
    for (PaAudioDeviceObject* d : g_monitored) devices.push_back(Ref::borrow(reinterpret_cast<PyObject*>(d)));
    for (const Ref& d : devices) {
        if (!wait_for_monitor(as_device(d.get()))) PyErr_Clear();
    }
    Py_RETURN_NONE;
}

PyMethodDef stop_monitors_def = {"_stop_monitors_at_exit", stop_monitors_at_exit, METH_NOARGS, nullptr};

void register_exit_hook() {
    static bool registered = false;
    if (registered) return;
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref hook = Ref::steal(PyCFunction_New(&stop_monitors_def, nullptr));
    Ref reg = threading ? Ref::steal(PyObject_GetAttrString(threading.get(), "_register_atexit")) : Ref();
    Ref done = reg && hook ? Ref::steal(PyObject_CallFunctionObjArgs(reg.get(), hook.get(), nullptr)) : Ref();
    registered = static_cast<bool>(done);
    PyErr_Clear();  // a Python without the hook, or one already shutting down: nothing to add
}

void forget_monitor(PaAudioDeviceObject* self) {
    auto it = std::find(g_monitored.begin(), g_monitored.end(), self);
    if (it != g_monitored.end()) g_monitored.erase(it);
}

PyObject* PaAudioDevice_monitor_start(PyObject* o, PyObject* args, PyObject* kwds) {
    const char* fname = "sondrel.PaAudioDevice._monitor_start";
    auto* self = as_device(o);
    if (!parse_no_args(args, kwds, "_monitor_start")) return SONDREL_FAIL(fname);
    Ref thread = Ref::steal(PyImport_ImportModule("_thread"));
    if (!thread) return SONDREL_FAIL(fname);
    set_field(self->stop_requested, PyLong_FromLong(0));
    Ref lock = Ref::steal(PyObject_CallMethod(thread.get(), "allocate_lock", nullptr));
    if (!lock) return SONDREL_FAIL(fname);
    set_field(self->monitor_lock, Ref::borrow(lock.get()).release());
    Ref acquired = Ref::steal(PyObject_CallMethod(lock.get(), "acquire", nullptr));
    if (!acquired) return SONDREL_FAIL(fname);
    register_exit_hook();
    Ref body = Ref::steal(PyObject_GetAttrString(o, "_monitor_start_real"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    g_monitored.push_back(self);
    Ref started = body && no_args ? Ref::steal(PyObject_CallMethod(thread.get(), "start_new_thread", "OO",
                                                                   body.get(), no_args.get()))
                                  : Ref();
    if (!started) {
        // No thread will release the lock: release it here, or stop() would wait forever.
        forget_monitor(self);
        {
            KeptError kept;
            release_monitor_lock(self);
        }
        return SONDREL_FAIL(fname);
    }
    Py_RETURN_NONE;
}

// One cycle: Timer(0.01, self._tick), started and joined with a 0.01 s time-out.
bool monitor_cycle(PyObject* o) {
    Ref timer_class = Ref::steal(module_global("Timer"));
    Ref interval = Ref::steal(PyFloat_FromDouble(0.01));
    Ref tick = timer_class && interval ? Ref::steal(PyObject_GetAttrString(o, "_tick")) : Ref();
    Ref timer = tick ? Ref::steal(PyObject_CallFunctionObjArgs(timer_class.get(), interval.get(), tick.get(), nullptr))
                     : Ref();
    if (!timer) return false;
    // Started from the monitor (not a threading thread), a timer would be a
    // daemon, and interpreter shutdown would not wait for a tick in progress;
    // the shutdown hook below ends the monitor, shutdown then joins its timers.
    if (PyObject_SetAttrString(timer.get(), "daemon", Py_False) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();  // a replacement Timer without that attribute
    }
    Ref started = Ref::steal(PyObject_CallMethod(timer.get(), "start", nullptr));
    Ref joined = started ? Ref::steal(PyObject_CallMethod(timer.get(), "join", "O", interval.get())) : Ref();
    return static_cast<bool>(joined);
}

PyObject* PaAudioDevice_monitor_start_real(PyObject* o, PyObject* args, PyObject* kwds) {
    const char* fname = "sondrel.PaAudioDevice._monitor_start_real";
    auto* self = as_device(o);
    if (!parse_no_args(args, kwds, "_monitor_start_real")) return SONDREL_FAIL(fname);
    bool ok = true;
    for (;;) {
        Ref flag = Ref::borrow(self->stop_requested);
        int stop = PyObject_IsTrue(flag.get());
        if (stop != 0) {
            ok = stop > 0;
            break;
        }
        if (!monitor_cycle(o)) {
            ok = false;
            break;
        }
    }
    // However the loop ended, let _monitor_stop return.
    forget_monitor(self);
    if (!ok) {
        KeptError kept;  // the loop's error is the one reported
        release_monitor_lock(self);
    } else {
        ok = release_monitor_lock(self);
    }
    if (!ok) return SONDREL_FAIL(fname);
    Py_RETURN_NONE;
}

PyObject* PaAudioDevice_monitor_stop(PyObject* o, PyObject* args, PyObject* kwds) {
    const char* fname = "sondrel.PaAudioDevice._monitor_stop";
    auto* self = as_device(o);
    if (!parse_no_args(args, kwds, "_monitor_stop")) return SONDREL_FAIL(fname);
    if (!wait_for_monitor(self) || !py_print_text("MONITOR STOPPED")) return SONDREL_FAIL(fname);
    Py_RETURN_NONE;
}

// Python calls below may run any code, even this device's __init__, which
// replaces the record and the mixing buffer: both are fetched afresh after each.
int state_nframes(PaAudioDeviceObject* self) { return self->state->nframes; }

// Pulls one source's block for this tick into the mix. A short block is
// completed from the same source until nframes values or an empty answer; only
// what is still missing is silence. Returns 1 when mixed, 0 when the source
// answered empty at once (and was removed), -1 on error.
int pull_source(PaAudioDeviceObject* self, PyObject* link, bool first, PyTypeObject* ndarray) {
    Ref chunk = Ref::steal(PyObject_CallMethod(link, "_grabdata", "i", state_nframes(self)));
    if (!chunk) return -1;
    Py_ssize_t count = PyObject_Length(chunk.get());
    if (count < 0) return -1;
    if (count == 0) {
        Ref attached = Ref::borrow(self->attached);
        Ref removed = Ref::steal(PyObject_CallMethod(attached.get(), "remove", "O", link));
        return removed ? 0 : -1;
    }
    int filled = 0;
    for (;;) {
        if (!PyObject_TypeCheck(chunk.get(), ndarray)) {
            cast_error(chunk.get(), ndarray);
            return -1;
        }
        FloatBuffer block;
        if (!block.acquire(chunk.get(), "chunk", false)) return -1;
        const int nframes = state_nframes(self);
        // The first source of a tick overwrites the mix, the others add to it.
        mix_block(self->mixbuff, *self->state, block.data(), static_cast<std::size_t>(block.size()), filled, !first);
        filled = static_cast<int>(std::min<Py_ssize_t>(nframes, filled + block.size()));
        block.release();
        if (filled >= nframes) break;
        chunk = Ref::steal(PyObject_CallMethod(link, "_grabdata", "i", nframes - filled));
        if (!chunk) return -1;
        count = PyObject_Length(chunk.get());
        if (count < 0) return -1;
        if (count == 0) break;
    }
    if (first) mix_silence(self->mixbuff, *self->state, filled);
    return 1;
}

// One tick: finishes at most one device buffer; *finished says whether it did.
bool realtick(PaAudioDeviceObject* self, bool* finished) {
    *finished = false;
    if (!require_state(self, "_realtick")) return false;
    Ref attached = Ref::borrow(self->attached);
    Py_ssize_t sources = PyObject_Length(attached.get());
    if (sources < 0) return false;
    if (sources == 0) {
        set_sources_attached(*self->state, false);
        return true;
    }
    const bool filled1 = self->state->OUTBUFF1_filled.load(std::memory_order_acquire);
    const bool filled2 = self->state->OUTBUFF2_filled.load(std::memory_order_acquire);
    if (filled1 && filled2) return true;
    const int which = filled1 ? 2 : 1;

    PyTypeObject* ndarray = ndarray_type();
    if (!ndarray) return false;
    bool added = false;
    Ref it = Ref::steal(PyObject_GetIter(attached.get()));  // the live list: removal shifts the next one past
    if (!it) return false;
    while (Ref link = Ref::steal(PyIter_Next(it.get()))) {
        int r = pull_source(self, link.get(), !added, ndarray);
        if (r < 0) return false;
        if (r > 0) added = true;
    }
    if (PyErr_Occurred()) return false;

    sources = PyObject_Length(attached.get());
    if (sources < 0) return false;
    set_sources_attached(*self->state, sources > 0);
    if (!added) return true;  // nothing was mixed: no buffer to finish

    finish_device_buffer(*self->state, self->mixbuff, self->reduction, which);
    std::atomic<int>& flag = which == 1 ? self->state->OUTBUFF1_filled : self->state->OUTBUFF2_filled;
    if (flag.load(std::memory_order_acquire) &&
        !py_print_text(which == 1 ? "HEY, OUTBUFF1_filled was already 1!" : "HEY, OUTBUFF2_filled was already 1!"))
        return false;
    hand_over_buffer(*self->state, which);
    *finished = true;
    return true;
}

// While the stream plays, a tick that finished a buffer and finds the other
// one free as well fills that too: ticks come at most every 10 ms, and a
// buffer of 512 frames lasts 11.6 ms, so one buffer a tick falls behind as
// soon as a tick is late. Before playback began the tick fills one buffer.
bool stream_is_starving(const DeviceState& s) {
    return s.playing.load(std::memory_order_relaxed) &&
           (!s.OUTBUFF1_filled.load(std::memory_order_acquire) || !s.OUTBUFF2_filled.load(std::memory_order_acquire));
}

PyObject* PaAudioDevice_tick(PyObject* o, PyObject* args, PyObject* kwds) {
    auto* self = as_device(o);
    if (!parse_no_args(args, kwds, "_tick")) return SONDREL_FAIL("sondrel.PaAudioDevice._tick");
    if (self->ticking) Py_RETURN_NONE;  // a source let a second timer in: never two ticks at once
    self->ticking = 1;
    bool finished = false;
    bool ok = realtick(self, &finished);
    if (ok && finished && stream_is_starving(*self->state)) ok = realtick(self, &finished);
    self->ticking = 0;
    if (!ok) {
        SONDREL_TRACEBACK("sondrel.PaAudioDevice._realtick");
        return SONDREL_FAIL("sondrel.PaAudioDevice._tick");
    }
    Py_RETURN_NONE;
}

// Callbacks that found no filled buffer while a source was attached.
PyObject* PaAudioDevice_underruns(PyObject* o, PyObject* args, PyObject* kwds) {
    auto* self = as_device(o);
    if (!parse_no_args(args, kwds, "_underruns")) return SONDREL_FAIL("sondrel.PaAudioDevice._underruns");
    return PyLong_FromLong(self->state ? self->state->underruns.load(std::memory_order_relaxed) : 0);
}

PyMethodDef obj_methods[] = {
    SONDREL_KWMETHOD("_monitor_start", PaAudioDevice_monitor_start, nullptr),
    SONDREL_KWMETHOD("_monitor_stop", PaAudioDevice_monitor_stop, nullptr),
    SONDREL_KWMETHOD("_tick", PaAudioDevice_tick, nullptr),
    SONDREL_KWMETHOD("_monitor_start_real", PaAudioDevice_monitor_start_real, nullptr),
    SONDREL_KWMETHOD("attach", PaAudioDevice_attach, nullptr),
    SONDREL_KWMETHOD("open", PaAudioDevice_open, nullptr),
    SONDREL_KWMETHOD("close", PaAudioDevice_close, nullptr),
    SONDREL_KWMETHOD("start", PaAudioDevice_start, nullptr),
    SONDREL_KWMETHOD("stop", PaAudioDevice_stop, nullptr),
    SONDREL_KWMETHOD("abort", PaAudioDevice_abort, nullptr),
    SONDREL_KWMETHOD("is_active", PaAudioDevice_is_active, nullptr),
    SONDREL_KWMETHOD("reset_reduction", PaAudioDevice_reset_reduction, nullptr),
    SONDREL_KWMETHOD("_underruns", PaAudioDevice_underruns,
                     "Stream callbacks that found no filled buffer while a source was attached\n"
                     "and playback had begun (for benchmarks)."),
    {nullptr, nullptr, 0, nullptr},
};

const char class_doc[] =
    "\n"
    "\tClass for audio device operations, as well as\n"
    "\tutilities for reading/converting WAV files.\n"
    "\t\n"
    "\tConstructor keyword parameters:\n"
    "\t\n"
    "\t    - samplerate (default 44100)\n"
    "\t    - channels   (default 2)\n"
    "\t    - format     ('int8', 'int16', 'int32', default 'int16')\n"
    "\t    - nframes    (frames per buffer, default 4096)\n"
    "\t    - inbufs     (max number of input buffers, default 16)\n"
    "\t\n"
    "\tRaises an exception if PaAudioDevice initialization failed.\n"
    "\t";

}  // namespace

PyTypeObject PaAudioDeviceType = make_class("sondrel.PaAudioDevice", sizeof(PaAudioDeviceObject), class_doc, nullptr,
    {obj_new, obj_init, obj_dealloc, obj_traverse, obj_clear, obj_methods});

}  // namespace sondrel
