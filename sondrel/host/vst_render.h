// Whole recordings through a plug-in: every channel at once, in pieces of the
// block size the plug-in was told, with MIDI events placed on their frames.
// Never touches Python.
#pragma once

#include <cstddef>

#include "host/vst_host.h"

namespace sondrel {

// One short MIDI message at a frame of the recording.
struct VstTimedEvent {
    VstInt32 frame;
    unsigned char size;  // 1 to 3
    unsigned char data[3];
};

enum class RenderResult { ok, no_memory, not_drivable };

// Runs frames values of `channels` input channels through the plug-in into its
// outputs (vst_channels(numOutputs) pointers, each frames long). Inputs past
// `channels` are silent; the inputs are never written. Events (any order, frames
// within 0..frames-1; others are left out) reach the plug-in with effProcessEvents
// before the piece that holds their frame, deltaFrames their offset in it.
// The caller holds the instance's lock.
RenderResult vst_render(VstInstance& instance, const float* const * inputs, VstInt32 channels,
                        float* const * outputs, VstInt32 frames, const VstTimedEvent* events, std::size_t count);

}  // namespace sondrel
