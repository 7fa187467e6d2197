// Whole recordings through a plug-in: every channel at once, in pieces of the
// instance's block size, with MIDI events placed on their frames, its latency
// taken out and its tail rendered on request. Never touches Python.
#pragma once

#include <cstddef>
#include <vector>

#include "native/audio/sample_frames.h"
#include "native/host/automation.h"
#include "native/host/render_control.h"
#include "native/host/vst_host.h"

namespace sondrel {

// No piece of a recording is longer than this, whatever the plug-in was told.
constexpr VstInt32 kMaxRenderPiece = kMaxOwnBlocksize;
// Below this the output counts as silent (-120 dBFS).
constexpr float kSilentLevel = 1e-6f;
// A tail rendered until silent ends after this long a silence (tail_window;
// longer when the plug-in says its tail is), or at the limit: a gap between
// echoes is silence too, so the window outlasts a delay's longest.
constexpr double kTailWindowSeconds = 2.0;
constexpr double kMaxTailSeconds = 60.0;
// How long a plug-in just switched on and off is listened to for a ring.
constexpr double kQuietSeconds = 0.1;
// A latency declared longer than this is taken to be this long.
constexpr long long kMaxLatency = 1 << 24;

// interrupted: the control said stop; the plug-in has run whole pieces only.
enum class RenderResult { ok, no_memory, not_drivable, interrupted };

// The frames of each piece of a recording: the block size the instance was
// told (its own, else a device's, else the default 512), at most kMaxRenderPiece.
VstInt32 vst_render_piece(const VstInstance& instance);

// What changes over a render besides its audio, and who is asked between pieces.
struct VstRenderTimeline {
    // The plug-in gets the values at the frame each piece starts on, frames
    // counted from the first frame of the recording; the schedule cuts pieces
    // (AutomationPlayer). Null: nothing is automated.
    const AutomationSchedule* automation = nullptr;
    VstInt32 step = kAutomationStep;
    // The frame of the recording the render starts on (a tail continues it).
    long long start = 0;
    // Asked between pieces (null: the render runs to its end); its done and
    // total count frames through the plug-in, from start.
    RenderControl* control = nullptr;
};

// Which of a plug-in's inputs get a channel of what feeds it: channel c feeds
// input c; a single channel feeds every input; channels past the inputs are
// dropped, and inputs past the channels get silence. The one rule for a
// recording into a plug-in and for one link of a chain into the next.
struct InputWiring {
    std::size_t given = 0;  // inputs that get a channel; those past them get silence
    bool spread = false;    // the one channel feeds every input
};
InputWiring input_wiring(VstInt32 channels, VstInt32 inputs);

struct VstRenderJob {
    // The recording (at most INT_MAX frames), wired to the inputs by
    // input_wiring; after it the plug-in gets silence. Never written.
    SampleFrames input;
    // outputs_given channels of out_frames values each, written over.
    float* const * outputs = nullptr;
    std::size_t outputs_given = 0;
    VstInt32 out_frames = 0;
    // Output aligned with the input: the plug-in's latency (initialDelay, read
    // after the first piece, since many plug-ins say it only once running) is
    // left out from the start of the output, silence fed for it at the end.
    bool compensate = false;
    // Events (any order, frames within the recording's; others are left out) reach the
    // plug-in with effProcessEvents before the piece that holds their frame,
    // deltaFrames their offset in it.
    const VstTimedEvent* events = nullptr;
    std::size_t count = 0;
    VstRenderTimeline timeline;
};

// Renders out_frames frames, and the latency when compensating. The caller
// holds the instance's lock.
RenderResult vst_render(VstInstance& instance, const VstRenderJob& job);

// How long a tail "until silent" may run after out_frames frames of output:
// until silent for `quiet` frames (window seconds, or the tail the plug-in
// says it has when longer), at most `limit` frames (a minute, and never past
// INT_MAX frames in all). The caller holds the instance's lock.
struct VstTailPlan {
    VstInt32 quiet = 1;
    VstInt32 limit = 0;
};
VstTailPlan vst_tail_plan(VstInstance& instance, long long out_frames, double window = kTailWindowSeconds);

// One past the last frame of n in which any of the channels sounds (at
// kSilentLevel or above, NaN counted as sound); 0 when none does.
VstInt32 vst_last_sound(const float* const * channels, std::size_t count, VstInt32 n);

// Renders silence after a recording into tail (one vector per output channel,
// appended to) until the output has stayed silent for quiet frames, or for at
// most limit frames; what it appends ends with its last frame of sound (the
// silence after it is left out). The caller holds the instance's lock.
RenderResult vst_render_tail(VstInstance& instance, std::vector<std::vector<float>>& tail, VstInt32 quiet,
                             VstInt32 limit, const VstRenderTimeline& timeline = VstRenderTimeline());

// Whether the plug-in still sounds with silence in: frames of it through the
// plug-in, any output value at kSilentLevel or above. The caller holds the lock.
// A control that says stop ends it (*stopped set, when given) as not ringing.
bool vst_rings(VstInstance& instance, VstInt32 frames, RenderControl* control = nullptr, bool* stopped = nullptr);

}  // namespace sondrel
