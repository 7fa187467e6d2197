// The audio of a whole-recording call (VstPlugin.process, Chain.process),
// read from Python and checked.
#pragma once

#include "binding/core/binding.h"
#include "binding/host/process_args.h"
#include "native/audio/sample_frames.h"

namespace sondrel {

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
    // Only the view is let go: a daemon thread unwound by the interpreter's exit
    // runs this with its stack half torn down, so it makes no temporaries.
    ~RenderAudio() {
        if (held_ && !interpreter_finalizing()) PyBuffer_Release(&view_);
    }
    // takes: the first plug-in's inputs, who: how the messages name it
    // ("the plug-in"), rate: its rate (for seconds=).
    bool read(const ProcessArgs& given, std::int32_t takes, double rate, long long tail_frames, const char* caller,
              const char* who);
    const SampleFrames& input() const { return input_; }
    long long frames() const { return input_.frames; }

private:
    bool view(PyObject* audio, std::int32_t takes, const char* caller, const char* who);
    void release();
    Py_buffer view_{};
    bool held_ = false;
    SampleFrames input_;
};

}  // namespace sondrel
