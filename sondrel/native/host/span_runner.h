// A render's stage whose plug-in runs in another process (an isolated
// plug-in): its job goes there once when the render starts, and each advance
// of the stage is then one span of whole pieces, run there by the same Stage
// code as a stage run here, so the pieces and the output are the same. Never
// touches Python.
#pragma once

#include <cstddef>

#include "native/host/render.h"

namespace sondrel {

struct Stage;
struct Source;

class SpanRunner {
public:
    // Told while a span runs, after each of its pieces: the stage's frames
    // through it (at), its total through (Stage::total_through) and the end of
    // its output ready to hand on (Stage::ready). False asks the span to stop
    // after the piece it is in.
    class Watch {
    public:
        virtual bool piece(long long at, long long total, long long ready) = 0;

    protected:
        ~Watch() = default;
    };

    virtual ~SpanRunner() = default;
    // Sends the job of stage k (started, its wiring set); false when it
    // cannot go (the stage then runs here, piece by piece).
    virtual bool begin(const Stage& stage, const RenderJob& job, std::size_t k) = 0;
    // The most frames one span runs: whole pieces, at least one.
    virtual long long span() const = 0;
    // Runs the stage on from `in` (the recording for the first stage, else
    // null) for at most budget frames, its output added to stage.out, whose
    // room must take budget frames more; the stage's state is then the one
    // the span left. interrupted: the watch (or the call's interruption) said
    // stop, and whole pieces ran.
    virtual RenderResult advance(Stage& stage, const Source& in, const SampleFrames* recording, long long budget,
                                 Watch* watch) = 0;
    // The job is over: its transport stopped, its events forgotten.
    virtual void end() = 0;
};

}  // namespace sondrel
