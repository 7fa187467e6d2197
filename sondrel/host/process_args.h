// The arguments of whole-recording calls (VstPlugin.process, Chain.process),
// read from Python and checked; each failure raises the exception its message
// names, which starts with the caller's name.
#pragma once

#include <vector>

#include "binding/binding.h"
#include "host/automation.h"
#include "host/block_driver.h"

namespace sondrel {

constexpr char kVstPluginProcess[] = "VstPlugin.process";

// process(audio, midi=None, *, compensate=True, tail=0.0, midi_seconds=False)
// as given: the tail read by tail_seconds, audio and midi left for the readers below.
struct ProcessArgs {
    PyObject* audio = nullptr;  // borrowed
    PyObject* midi = Py_None;   // borrowed
    bool compensate = true;
    double tail = 0.0;  // seconds, or negative for "auto"
    bool midi_seconds = false;
};
bool parse_process_args(PyObject* args, PyObject* kwds, ProcessArgs* out, const char* caller = kVstPluginProcess);

// The events of a recording, read from Python: the SysEx ones point into sysex.
struct MidiEvents {
    std::vector<VstTimedEvent> events;
    std::vector<unsigned char> sysex;  // the SysEx messages' bytes, one after another
    const VstTimedEvent* data() const { return events.data(); }
    std::size_t size() const { return events.size(); }
};

// The events of `midi` (None: none): (time, bytes) pairs, or objects with
// .time and .bytes() (as mido's messages have); times in frames, or in seconds
// at rate when seconds is true (rounded to the nearest frame). Each checked:
// ValueError or TypeError naming the first bad one.
bool parse_midi(PyObject* midi, Py_ssize_t frames, double rate, bool seconds, MidiEvents& out,
                const char* caller = kVstPluginProcess);

// The audio as contiguous float32 (channels, frames) or (frames,): float arrays
// of another type or layout converted, integer ones scaled from their full range
// to -1..1. Arrays it cannot take are passed on as they are, for FloatBuffer to refuse.
bool audio_as_float32(PyObject* audio, VstInt32 takes, Ref& out, const char* caller = kVstPluginProcess);

// The tail argument: seconds (0 or more) or "auto" (negative in *out).
bool tail_seconds(PyObject* tail, double* out, const char* caller = kVstPluginProcess);

// The automation of a recording of `frames` frames: None, or a mapping of
// parameters (as the parameter methods take them) to curves, each either one
// value a frame (frames of them) or (frame, value) breakpoints, frames not
// decreasing; every value finite and within 0..1. num_params: the plug-in's.
// step: automation_step, 1 to kMaxAutomationStep. ValueError naming the
// parameter and what is wrong, TypeError for what is no mapping or curve.
// keep: the arrays the schedule's curves of one value a frame read from,
// which must outlive every use of it.
bool parse_automation(PyObject* self, const char* fullname, PyObject* automation, PyObject* step, Py_ssize_t frames,
                      VstInt32 num_params, AutomationSchedule& out, std::vector<Ref>& keep, VstInt32* step_out);

}  // namespace sondrel
