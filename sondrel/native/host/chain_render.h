// Whole recordings through a chain of plug-ins, all of them rendered here,
// piece by piece: one piece through the first link, what it gives into the
// second, and so on, with nothing but this code between the links. Each link
// is driven as vst_render drives one plug-in (its own pieces, its latency left
// out, its tail), so the chain's output is what running the links' process()
// one after the other gives. Never touches Python.
#pragma once

#include <cstddef>
#include <vector>

#include "native/host/vst_render.h"

namespace sondrel {

enum class ChainResult {
    ok,
    no_memory,
    not_drivable,  // a link has no processing the host can call
    failed,        // an isolated link's process failed
    interrupted,   // the control said stop: every link has run whole pieces only
};

// Link k's outputs feed link k+1's inputs by input_wiring (output c feeds
// input c, a single output feeds every input), and the recording feeds the
// first link by the same rule.
struct ChainRenderJob {
    // The links in order: count distinct instances, each lock held by the caller.
    VstInstance* const * links = nullptr;
    std::size_t count = 0;
    // The recording, for the first link (at most INT_MAX frames), silence
    // after it. Never written.
    SampleFrames input;
    // Frames of silence after the recording that the first link renders and
    // the chain carries through (tail seconds), as process(tail=) of the
    // first link gives them to the next.
    VstInt32 tail = 0;
    // Each link's output aligned with its input (its latency left out) before
    // the next link gets it, as process(compensate=True) of each link does.
    bool compensate = false;
    // Each link renders its own tail until silent (vst_tail_plan, with this
    // window) after all it was given, as process(tail="auto") of each link in
    // turn does, and hands on its output up to its last frame of sound: the
    // chain's output carries every link's tail.
    bool auto_tail = false;
    double tail_window = kTailWindowSeconds;
    // Events for the first link, as VstRenderJob's.
    const VstTimedEvent* events = nullptr;
    std::size_t event_count = 0;
    // Each link's automation (count of them, a null one or null for all:
    // none), played as vst_render plays one plug-in's: a link gets the values
    // of frame n before the piece in which it takes its frame n in. With
    // compensate a link's frame n is the recording's frame n, whatever the
    // latency of the links before it (its value lands on the audio it was
    // meant for); without, the frames of every link count on one clock, as
    // in a host that leaves latency be.
    const AutomationSchedule* const * automation = nullptr;
    VstInt32 step = kAutomationStep;
    // Every link's transport plays this, from its start on at each link's
    // own frame 0 and moving on with its pieces.
    VstTempo tempo;
    // Asked between rounds (null: the render runs to its end); its done and
    // total count frames of the chain's output.
    RenderControl* control = nullptr;
};

// Where the chain's output goes: one channel per output of the last link.
struct ChainOutput {
    // Without auto_tail the output's length is known: frames + tail frames,
    // written over these channels (outputs_given of them; the rest dropped).
    float* const * outputs = nullptr;
    std::size_t outputs_given = 0;
    long long out_frames = 0;
    // With auto_tail it is appended to these, one per output of the last link.
    std::vector<std::vector<float>>* grown = nullptr;
};

// Renders the chain. On not_drivable and failed, *link is the link's index.
ChainResult chain_render(const ChainRenderJob& job, const ChainOutput& output, std::size_t* link);

}  // namespace sondrel
