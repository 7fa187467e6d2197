// The PaAudioDevice object as its two source files share it: the type, its
// initialization and the stream lifecycle in paaudiodevice.cpp; the monitor,
// the tick and the process hooks in monitor.cpp.
#pragma once

#include <portaudio.h>

#include "native/device/device_platform.h"
#include "native/device/device_state.h"
#include "binding/core/binding.h"

namespace sondrel {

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
    int ticking;     // a tick is running: another one returns at once
    Wakeup* wakeup;  // owned; the callback and _monitor_stop wake the monitor with it
};

inline PaAudioDeviceObject* as_device(PyObject* o) { return reinterpret_cast<PaAudioDeviceObject*>(o); }

// Exception("PaAudioDevice.<method>: <text>").
void raise_device_error(const char* method, const char* text);
// A device whose __init__ never ran has no record to work on.
bool require_state(PaAudioDeviceObject* self, const char* method);
bool set_is_open(long value);

// After a fork the child has neither the parent's audio thread nor its stream:
// every device forgets its stream (paaudiodevice.cpp).
void forget_streams_after_fork();
// Registers the hook that calls it and the monitor's (monitor.cpp); once.
void watch_forks();

// The engine's methods (monitor.cpp).
PyObject* PaAudioDevice_monitor_start(PyObject* o);
PyObject* PaAudioDevice_monitor_start_real(PyObject* o);
PyObject* PaAudioDevice_monitor_stop(PyObject* o);
PyObject* PaAudioDevice_tick(PyObject* o);
// Runs self._tick() until the buffers set aside for the start and both slots
// are filled, or a tick makes none; a failed tick is reported as the monitor
// reports one.
void fill_before_start(PyObject* o);

}  // namespace sondrel
