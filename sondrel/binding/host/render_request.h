// What a whole-recording call (VstPlugin.process, Chain.process) renders, read
// from its arguments and checked in one order for a plug-in and a chain, and
// the arrays its output is written to.
#pragma once

#include <cmath>
#include <vector>

#include "binding/core/binding.h"
#include "binding/host/audio_args.h"
#include "binding/host/automation_args.h"
#include "binding/host/midi_args.h"
#include "binding/host/process_args.h"
#include "binding/host/python_control.h"
#include "native/processor/automation.h"

namespace sondrel {

struct RenderRequest {
    RenderAudio audio;
    MidiEvents events;
    long long tail_frames = 0;  // of a tail given in seconds; 0 for none or "auto"
    std::int32_t step = kAutomationStep;
    PythonControl control;
    Py_ssize_t frames() const { return static_cast<Py_ssize_t>(audio.frames()); }
    Py_ssize_t out_frames() const { return frames() + static_cast<Py_ssize_t>(tail_frames); }
};

// Reads, in this order: the audio (or the length of a render without it) for
// a first plug-in taking `takes` channels at `rate`, with the tail's frames;
// the MIDI; automation_step; the automation, by read_automation(frames), the
// caller's own reader of its keys; then starts the progress shown. caller:
// what the messages start with, who: how they name the first plug-in. False
// with the exception set.
template <class ReadAutomation>
bool read_render_request(const ProcessArgs& given, std::int32_t takes, double rate, const char* caller,
                         const char* who, RenderRequest& out, ReadAutomation&& read_automation) {
    // Seconds of tail count against the length's limit too.
    out.tail_frames = given.tail > 0.0 ? std::llround(given.tail * rate) : 0;
    return out.audio.read(given, takes, rate, out.tail_frames, caller, who) &&
           parse_midi(given.midi, out.frames(), rate, given.midi_seconds, out.events, caller) &&
           parse_automation_step(given.automation_step, caller, &out.step) && read_automation(out.frames()) &&
           out.control.start(given.progress, caller, out.out_frames());
}

// A render's output: a (channels, frames) float32 array, and its rows for the
// native render to write.
class ResultArray : NotCopyable {
public:
    // False with the exception (MemoryError) set.
    bool make(std::int32_t channels, Py_ssize_t frames);
    const std::vector<float*>& rows() const { return rows_; }
    // The array, its buffer let go.
    PyObject* finish();

private:
    Ref array_;
    FloatBuffer buffer_;
    std::vector<float*> rows_;
};

// One (channels, head_frames + the tail's) float32 array: each channel's row of
// head (head_frames of them; none when 0) followed by its tail. Null with
// the exception set.
PyObject* frames_joined(std::int32_t channels, const float* const * head, Py_ssize_t head_frames,
                        const std::vector<std::vector<float>>& tail);

}  // namespace sondrel
