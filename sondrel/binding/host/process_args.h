// The arguments of whole-recording calls (VstPlugin.process, Chain.process),
// read from Python and checked; each failure raises the exception its message
// names, which starts with the caller's name.
#pragma once

#include <vector>

#include "binding/core/binding.h"
#include "native/audio/sample_frames.h"
#include "native/host/automation.h"
#include "native/host/block_driver.h"
#include "native/host/transport.h"
#include "native/host/render.h"

namespace sondrel {

constexpr char kVstPluginProcess[] = "VstPlugin.process";

// process(audio=None, midi=None, *, frames=None, seconds=None, compensate=True,
// tail=0.0, tail_window=2.0, automation=None, automation_step=32,
// progress=False, midi_seconds=False, tempo=120.0, time_signature=(4, 4),
// start=0, samplerate=None) as given: the tail read by tail_seconds, the tempo by
// parse_render_tempo; the rest (borrowed) left for the readers below.
// Decl: decl::VstPlugin::process or decl::Chain::process, which take the same.
struct ProcessArgs {
    PyObject* audio = Py_None;
    PyObject* midi = Py_None;
    PyObject* frames = Py_None;   // the length of a render without audio (RenderAudio)
    PyObject* seconds = Py_None;  // the same in seconds
    bool compensate = true;
    double tail = 0.0;                        // seconds, or negative for "auto"
    double tail_window = kTailWindowSeconds;  // of silence that ends an "auto" tail
    PyObject* automation = Py_None;
    PyObject* automation_step = nullptr;  // null: kAutomationStep
    PyObject* progress = Py_False;        // for PythonControl::start
    bool midi_seconds = false;
    VstTempo tempo;
    float samplerate = 0.0f;  // the rate to render at, 0: the instance's
};
// What the parse gives that is read further.
struct ProcessArgsGiven {
    PyObject *tail = nullptr, *tail_window = nullptr, *tempo = nullptr, *signature = nullptr, *start = nullptr,
             *samplerate = Py_None;
    int compensate = 1, midi_seconds = 0;
};
bool read_process_args(const ProcessArgsGiven& given, ProcessArgs* out, const char* caller);
// The samplerate argument: None (0 in *out) or 1 to kMaxSamplerate Hz.
bool render_samplerate(PyObject* rate, const char* caller, float* out);
template <typename Decl>
bool parse_process_args(PyObject* args, PyObject* kwds, ProcessArgs* out, const char* caller = kVstPluginProcess) {
    ProcessArgsGiven g;
    return parse<Decl>(args, kwds, &out->audio, &out->midi, &out->frames, &out->seconds, &g.compensate, &g.tail,
                       &g.tail_window, &out->automation, &out->automation_step, &out->progress, &g.midi_seconds,
                       &g.tempo, &g.signature, &g.start, &g.samplerate) &&
           read_process_args(g, out, caller);
}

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

// The recording of a whole-recording call, held for its render: the audio
// array read where it lies, from its header (shape, strides, sample type:
// nothing converted or copied; the render converts a piece at a time), or
// frames= / seconds= of no input at all. Checked before anything else is made:
// (channels, frames) or (frames,) for one channel, a real float or integer
// type, no more channels than the first plug-in takes (a (frames, channels)
// array refused saying to pass audio.T; audio to a plug-in without inputs
// saying what to pass instead), at most INT_MAX frames with the tail.
class RenderAudio : NotCopyable {
public:
    RenderAudio() = default;
    ~RenderAudio() { release(); }
    // takes: the first plug-in's inputs, who: how the messages name it
    // ("the plug-in"), rate: its rate (for seconds=).
    bool read(const ProcessArgs& given, VstInt32 takes, double rate, long long tail_frames, const char* caller,
              const char* who);
    const SampleFrames& input() const { return input_; }
    long long frames() const { return input_.frames; }

private:
    bool view(PyObject* audio, VstInt32 takes, const char* caller, const char* who);
    void release();
    Py_buffer view_{};
    bool held_ = false;
    SampleFrames input_;
};

// The tail argument: seconds (0 or more) or "auto" (negative in *out).
bool tail_seconds(PyObject* tail, double* out, const char* caller = kVstPluginProcess);
// tail_window: seconds above 0, at most kMaxTailSeconds (null: kTailWindowSeconds).
bool tail_window_seconds(PyObject* window, double* out, const char* caller);

// automation_step: 1 to kMaxAutomationStep (null: kAutomationStep).
bool parse_automation_step(PyObject* step, const char* caller, VstInt32* out);
// The (key, curve) items of an automation mapping (TypeError for what is no
// mapping, saying it must be a dict of `shape`).
Ref automation_items(PyObject* automation, const char* caller, const char* shape);
// One curve (as parse_automation reads them) for parameter param, added to
// out; what names its key in the messages ("param 3").
bool parse_curve(PyObject* curve, const char* caller, PyObject* what, Py_ssize_t frames, VstInt32 param,
                 AutomationSchedule& out, std::vector<Ref>& keep);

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
