// The playback engine's Python side: the monitor thread that runs a tick
// whenever the stream freed a device buffer, the tick that pulls every attached
// source and finishes a buffer, and the hooks for interpreter exit and fork.
#include <algorithm>
#include <iterator>
#include <vector>

#include "binding/device/paaudiodevice.h"
#include "native/base/pull_position.h"
#include "binding/core/registry.h"

namespace sondrel {
namespace {

// ---- the monitor lock and the devices being monitored ----

// The monitor thread holds monitor_lock while it runs.
bool release_monitor_lock(PaAudioDeviceObject* self) {
    Ref lock = Ref::borrow(self->monitor_lock);
    Ref released = Ref::steal(PyObject_CallMethod(lock.get(), "release", nullptr));
    return static_cast<bool>(released);
}

// Returns once the monitor thread has left its loop and released the lock. The
// wake-up ends a wait in progress, so the monitor leaves at once.
bool wait_for_monitor(PaAudioDeviceObject* self) {
    set_field(self->stop_requested, Ref::steal(PyLong_FromLong(1)));
    self->wakeup->signal();
    Ref lock = Ref::borrow(self->monitor_lock);
    Ref acquired = Ref::steal(PyObject_CallMethod(lock.get(), "acquire", nullptr));
    return acquired && release_monitor_lock(self);
}

// Devices whose monitor thread runs; each is kept alive by its thread.
std::vector<PaAudioDeviceObject*> g_monitored;

void forget_monitor(PaAudioDeviceObject* self) {
    auto it = std::find(g_monitored.begin(), g_monitored.end(), self);
    if (it != g_monitored.end()) g_monitored.erase(it);
}

// ---- interpreter exit and fork ----

// A script that ends while a device runs: interpreter shutdown first waits for
// the threading module's threads, and the monitor would run for ever. This
// hook, run by that shutdown before it waits, ends every monitor, so the last
// timers finish and no monitor or tick is left inside the module when the
// interpreter goes. The stream itself plays on until the process ends.
PyObject* stop_monitors_at_exit(PyObject*, PyObject*) {
    std::vector<Ref> devices;
    std::transform(g_monitored.begin(), g_monitored.end(), std::back_inserter(devices),
                   [](PaAudioDeviceObject* d) { return Ref::borrow(reinterpret_cast<PyObject*>(d)); });
    for (const Ref& d : devices) {
        if (!wait_for_monitor(as_device(d.get()))) PyErr_Clear();
    }
    return new_none();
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

// In a child of fork() only the forking thread lives: no monitor thread will
// release its lock, and no stream plays. Its devices are closed in its eyes, so
// stop() and close() answer as on a closed device and exit does not wait.
PyObject* devices_after_fork(PyObject*, PyObject*) {
    forget_streams_after_fork();
    std::vector<PaAudioDeviceObject*> monitored;
    monitored.swap(g_monitored);
    for (PaAudioDeviceObject* d : monitored) {
        set_field(d->stop_requested, Ref::steal(PyLong_FromLong(1)));
        if (!release_monitor_lock(d)) PyErr_Clear();
        d->ticking = 0;
    }
    return new_none();
}

PyMethodDef devices_after_fork_def = {"_devices_after_fork", devices_after_fork, METH_NOARGS, nullptr};

// ---- the monitor ----

// One cycle of the timer path: Timer(0.01, self._tick), started and joined with
// a 0.01 s time-out.
bool timer_cycle(PyObject* o, PyObject* timer_class) {
    Ref interval = Ref::steal(PyFloat_FromDouble(0.01));
    Ref tick = interval ? Ref::steal(PyObject_GetAttrString(o, "_tick")) : Ref();
    Ref timer = tick ? Ref::steal(PyObject_CallFunctionObjArgs(timer_class, interval.get(), tick.get(), nullptr))
                     : Ref();
    if (!timer) return false;
    // Started from the monitor (not a threading thread), a timer would be a
    // daemon, and interpreter shutdown would not wait for a tick in progress;
    // the shutdown hook above ends the monitor, shutdown then joins its timers.
    if (PyObject_SetAttrString(timer.get(), "daemon", Py_False) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();  // a replacement Timer without that attribute
    }
    Ref started = Ref::steal(PyObject_CallMethod(timer.get(), "start", nullptr));
    Ref joined = started ? Ref::steal(PyObject_CallMethod(timer.get(), "join", "O", interval.get())) : Ref();
    return static_cast<bool>(joined);
}

// A tick's exception, reported as the threading module reports the exception
// that ended a timer thread: threading.excepthook with the exception and the
// current thread; if the hook itself fails, sys.excepthook reports that.
void report_failed_tick() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref hook = threading ? Ref::steal(PyObject_GetAttrString(threading.get(), "excepthook")) : Ref();
    Ref args_type = hook ? Ref::steal(PyObject_GetAttrString(threading.get(), "ExceptHookArgs")) : Ref();
    Ref thread = args_type ? Ref::steal(PyObject_CallMethod(threading.get(), "current_thread", nullptr)) : Ref();
    Ref fields = thread ? Ref::steal(PyTuple_Pack(4, t ? t.get() : Py_None, v ? v.get() : Py_None,
                                                  tb ? tb.get() : Py_None, thread.get()))
                        : Ref();
    Ref hook_args = fields ? Ref::steal(PyObject_CallFunctionObjArgs(args_type.get(), fields.get(), nullptr))
                           : Ref();
    Ref done = hook_args ? Ref::steal(PyObject_CallFunctionObjArgs(hook.get(), hook_args.get(), nullptr)) : Ref();
    if (!done) PyErr_PrintEx(0);
}

// How long the native path may wait before its next tick: at most 10 ms while
// a tick could fill a buffer (one is free and a source is attached). Otherwise
// no tick could do anything before the stream plays a buffer, attach() adds a
// source or a stop is requested, and each of those wakes the monitor: it
// waits for them alone, and an idle or full device costs no wake-ups.
int wait_limit_ms(const PaAudioDeviceObject* self) {
    const DeviceState* s = self->state;
    if (!s) return 10;  // never initialised: each tick fails, and is reported
    return filled_slots(*s) < 2 && s->sources_attached.load(std::memory_order_relaxed) ? 10 : -1;
}

// One cycle of the native path: waits with the interpreter lock released until
// the stream freed a buffer, a source was attached, a stop is requested or the
// wait limit has passed, then runs self._tick() as a Python-level call (a
// subclass's _tick is used) unless a stop was requested meanwhile (the loop
// sees it next). A failing tick is reported and the monitor goes on.
void native_cycle(PyObject* o) {
    auto* self = as_device(o);
    Wakeup* wakeup = self->wakeup;
    const int limit = wait_limit_ms(self);
    without_interpreter_lock([wakeup, limit] { wakeup->wait(limit); });
    Ref flag = Ref::borrow(self->stop_requested);
    const int stop = PyObject_IsTrue(flag.get());
    if (stop != 0) {
        PyErr_Clear();  // a flag that cannot be tested fails again, and ends the loop, there
        return;
    }
    Ref ticked = Ref::steal(PyObject_CallMethod(o, "_tick", nullptr));
    if (!ticked) report_failed_tick();
}

}  // namespace

void watch_forks() {
    static bool registered = false;
    if (registered) return;
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    Ref reg = os ? Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : Ref();
    Ref hook = reg ? Ref::steal(PyCFunction_New(&devices_after_fork_def, nullptr)) : Ref();
    Ref kw = hook ? Ref::steal(Py_BuildValue("{s:O}", "after_in_child", hook.get())) : Ref();
    Ref no_args = kw ? Ref::steal(PyTuple_New(0)) : Ref();
    Ref done = no_args ? Ref::steal(PyObject_Call(reg.get(), no_args.get(), kw.get())) : Ref();
    registered = static_cast<bool>(done);
    PyErr_Clear();  // a platform without fork: nothing to watch
}

PyObject* PaAudioDevice_monitor_start(PyObject* o) {
    auto* self = as_device(o);
    Ref thread = Ref::steal(PyImport_ImportModule("_thread"));
    if (!thread) return nullptr;
    set_field(self->stop_requested, Ref::steal(PyLong_FromLong(0)));
    Ref lock = Ref::steal(PyObject_CallMethod(thread.get(), "allocate_lock", nullptr));
    if (!lock) return nullptr;
    set_field(self->monitor_lock, Ref::borrow(lock.get()));
    Ref acquired = Ref::steal(PyObject_CallMethod(lock.get(), "acquire", nullptr));
    if (!acquired) return nullptr;
    register_exit_hook();
    watch_forks();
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
        return nullptr;
    }
    return new_none();
}

// While the module's Timer is the threading.Timer it imported, cycles are
// native; a script that replaces sondrel.Timer gets a timer a cycle, as before.
// Which one is decided afresh every cycle.
PyObject* PaAudioDevice_monitor_start_real(PyObject* o) {
    auto* self = as_device(o);
    self->wakeup->wait(0);  // wake-ups from before this start are stale
    bool ok = true;
    for (;;) {
        Ref flag = Ref::borrow(self->stop_requested);
        int stop = PyObject_IsTrue(flag.get());
        if (stop != 0) {
            ok = stop > 0;
            break;
        }
        Ref timer_class = Ref::steal(module_global("Timer"));
        if (!timer_class) {
            ok = false;
            break;
        }
        if (timer_class.get() == g_imported_timer) {
            native_cycle(o);
        } else if (!timer_cycle(o, timer_class.get())) {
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
    if (!ok) return nullptr;
    return new_none();
}

PyObject* PaAudioDevice_monitor_stop(PyObject* o) {
    auto* self = as_device(o);
    // The printed line is part of stop()'s behaviour (a diagnostic: see set_diagnostics).
    if (!wait_for_monitor(self) || (diagnostics_on() && !py_print_text("MONITOR STOPPED"))) return nullptr;
    return new_none();
}

// ---- the tick ----

namespace {

// Python calls below may run any code, even this device's __init__, which
// replaces the record and the mixing buffer: both are fetched afresh after each.
int state_nframes(PaAudioDeviceObject* self) { return self->state->nframes; }

// Pulls one source's block for this tick into the mix. A short block is
// completed from the same source until nframes values or an empty answer; only
// what is still missing is silence. Returns 1 when mixed, 0 when the source
// answered empty at once (and was removed), -1 on error.
int pull_source(PaAudioDeviceObject* self, PyObject* link, bool first, PyTypeObject* ndarray) {
    const long long position = self->state->made;
    Ref chunk;
    {
        const PullPosition at(position);
        chunk = Ref::steal(PyObject_CallMethod(link, "_grabdata", "i", state_nframes(self)));
    }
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
        mix_block(self->mixbuff, *self->state, block.data(), static_cast<std::size_t>(block.size()), filled,
                  !first);
        filled = static_cast<int>(std::min<Py_ssize_t>(nframes, filled + block.size()));
        block.release();
        if (filled >= nframes) break;
        const PullPosition at(position + filled);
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
    if (free_slot(*self->state) < 0) return true;  // both buffers wait to be played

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

    // Only this tick fills slots, so the one found free above is free still;
    // asked again because a source may have given the device a new record.
    const int slot = free_slot(*self->state);
    if (slot < 0) return true;
    finish_device_buffer(*self->state, self->mixbuff, self->reduction, slot);
    self->state->made += self->state->nframes;
    hand_over_slot(*self->state);
    *finished = true;
    return true;
}

// While the stream plays, a tick that finished a buffer and finds the other
// one free as well fills that too: a tick late by more than a buffer's length
// (512 frames last 11.6 ms) would otherwise fall behind for good. Before
// playback began the tick fills one buffer.
bool stream_is_starving(const DeviceState& s) {
    return s.playing.load(std::memory_order_relaxed) && filled_slots(s) < 2;
}

}  // namespace

PyObject* PaAudioDevice_tick(PyObject* o) {
    auto* self = as_device(o);
    if (self->ticking) return new_none();  // a source let a second tick in: never two ticks at once
    self->ticking = 1;
    bool finished = false;
    bool ok = realtick(self, &finished);
    if (ok && finished && stream_is_starving(*self->state)) ok = realtick(self, &finished);
    self->ticking = 0;
    if (!ok) return SONDREL_FAIL("sondrel.PaAudioDevice._realtick");
    return new_none();
}

void fill_before_start(PyObject* o) {
    // A tick before playback began finishes one buffer: the first ones go
    // aside for the start, the last two stay in the slots.
    for (;;) {
        const DeviceState* s = as_device(o)->state;
        if (!s || filled_slots(*s) >= 2 || !s->sources_attached.load(std::memory_order_relaxed)) return;
        const std::uint64_t before = s->written.load(std::memory_order_relaxed);
        Ref ticked = Ref::steal(PyObject_CallMethod(o, "_tick", nullptr));
        if (!ticked) {
            report_failed_tick();
            return;
        }
        DeviceState* now = as_device(o)->state;  // a source may have replaced the record
        if (!now || now != s || now->written.load(std::memory_order_relaxed) == before) return;  // nothing made
        if (now->start_kept < now->start_room) keep_for_start(*now);
    }
}

}  // namespace sondrel
