// Whole recordings through plug-ins: one plug-in (process()) or a chain of
// them, each a stage driven the same way, piece by piece, every channel at
// once, with MIDI events placed on their frames, automation cutting the pieces,
// its latency taken out and its tail rendered on request. A plug-in rendered
// alone is a chain of one. Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/audio/sample_frames.h"
#include "native/host/plugin_instance.h"
#include "native/processor/automation.h"
#include "native/processor/block_sizes.h"
#include "native/processor/render_control.h"

namespace sondrel {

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

enum class RenderResult {
    ok,
    no_memory,
    not_drivable,  // a stage has no processing the host can call
    failed,        // an isolated stage's process failed
    interrupted,   // the control said stop: every stage has run whole pieces only
};

// Which of a plug-in's inputs get a channel of what feeds it: channel c feeds
// input c; a single channel feeds every input; channels past the inputs are
// dropped, and inputs past the channels get silence. The one rule for a
// recording into a plug-in and for one stage of a chain into the next.
struct InputWiring {
    std::size_t given = 0;  // inputs that get a channel; those past them get silence
    bool spread = false;    // the one channel feeds every input
};
InputWiring input_wiring(std::int32_t channels, std::int32_t inputs);

// How long a tail "until silent" may run after out_frames frames of output:
// until silent for `quiet` frames (window seconds, or the tail the plug-in
// says it has when longer), at most `limit` frames (a minute, and never past
// INT_MAX frames in all). The caller holds the instance's lock.
struct TailPlan {
    std::int32_t quiet = 1;
    std::int32_t limit = 0;
};
TailPlan tail_plan(PluginInstance& instance, long long out_frames, double window = kTailWindowSeconds);

// One past the last frame of n in which any of the channels sounds (at
// kSilentLevel or above, NaN counted as sound); 0 when none does.
std::int32_t last_sound(const float* const * channels, std::size_t count, std::int32_t n);

// What a control's done and total count.
enum class RenderProgress {
    delivered,      // frames of the output
    through_first,  // frames through the first plug-in, its latency and tail included
};

// Stage k's outputs feed stage k+1's inputs by input_wiring (output c feeds
// input c, a single output feeds every input), and the recording feeds the
// first stage by the same rule.
struct RenderJob {
    // The plug-ins in order: count distinct instances, each lock held by the caller.
    PluginInstance* const * stages = nullptr;
    std::size_t count = 0;
    // The recording, for the first stage (at most INT_MAX frames), silence
    // after it. Never written.
    SampleFrames input;
    // Frames of silence after the recording that the first stage renders and
    // the chain carries through (tail seconds), as process(tail=) of the
    // first plug-in gives them to the next.
    std::int32_t tail = 0;
    // Each stage's output aligned with its input: its latency (initialDelay,
    // read after its first piece, since many plug-ins say it only once
    // running) is left out from the start, silence fed for it at the end.
    bool compensate = false;
    // Each stage renders its own tail until silent (tail_plan, with this
    // window) after all it was given, and hands on its output up to its last
    // frame of sound: the output carries every stage's tail.
    bool auto_tail = false;
    double tail_window = kTailWindowSeconds;
    // Given: every stage's tail runs by this plan, the plug-in not asked.
    const TailPlan* plan = nullptr;
    // Events (any order, frames within the recording's; others are left out)
    // reach the first stage with the piece that holds their frame, at their
    // offset in it; the others get none.
    const TimedEvent* events = nullptr;
    std::size_t event_count = 0;
    // Each stage's automation (count of them, a null one or null for all:
    // none): a stage gets the values of frame n before the piece in which it
    // takes its frame n in, and the schedule cuts its pieces
    // (AutomationPlayer); its tail is sent every value anew. With compensate a
    // stage's frame n is the recording's frame n, whatever the latency of the
    // stages before it (its value lands on the audio it was meant for);
    // without, the frames of every stage count on one clock, as in a host
    // that leaves latency be.
    const AutomationSchedule* const * automation = nullptr;
    std::int32_t step = kAutomationStep;
    // Every stage's transport plays this, from its start on at each stage's
    // own frame 0 and moving on with its pieces, and stops after (null: the
    // transport is left as it is).
    const Tempo* tempo = nullptr;
    // Asked between rounds (null: the render runs to its end).
    RenderControl* control = nullptr;
    RenderProgress progress = RenderProgress::delivered;
};

// Where the output goes: one channel per output of the last stage. Its first
// out_frames frames are written over outputs (outputs_given channels; the rest
// dropped); what comes after them is appended to grown (one vector per output
// of the last stage), or dropped when grown is null.
struct RenderOutput {
    float* const * outputs = nullptr;
    std::size_t outputs_given = 0;
    long long out_frames = 0;
    std::vector<std::vector<float>>* grown = nullptr;
};

// Renders the job. On not_drivable and failed, *stage is the stage's index.
// An isolated plug-in's calls are each under their own limit when the caller
// renders inside an IsolatedCallsApart (formats/vst2/isolated_proxy.h).
RenderResult render(const RenderJob& job, const RenderOutput& output, std::size_t* stage);

// Whether the plug-in still sounds with silence in: frames of it through the
// plug-in, any output value at kSilentLevel or above. The caller holds the lock.
// A control that says stop ends it (*stopped set, when given) as not ringing.
bool still_rings(PluginInstance& instance, std::int32_t frames, RenderControl* control = nullptr,
                 bool* stopped = nullptr);

}  // namespace sondrel
