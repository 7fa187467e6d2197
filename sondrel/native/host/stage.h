// One plug-in of a render (host/render.h): what it has rendered, where its
// main part ends, its tail, and its output held for what comes after it. The
// one place a plug-in of a render is run, so one plug-in alone and one in a
// chain get the same pieces. Never touches Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "native/host/render.h"

namespace sondrel {

class SpanRunner;  // native/host/span_runner.h

// A stage's output, aligned with its input (its latency left out), from the
// frame the next stage has reached on: the stage writes its pieces at the end,
// the next reads them in place, so frames cross between stages without a
// copy unless a latency or unequal pieces leave some over.
class Held {
public:
    // Empty, with room for rows x room values (kept from an earlier render when
    // it is large enough: nothing is read before it is written).
    bool make(std::size_t rows, std::size_t room);
    std::size_t rows() const { return rows_; }
    std::size_t room() const { return room_; }
    float* row(std::size_t c) { return data_.data() + c * room_; }
    const float* row(std::size_t c) const { return data_.data() + c * room_; }
    // Frames [base, end) of the stage's aligned output are held.
    long long base() const { return base_; }
    long long end() const { return base_ + have_; }
    long long have() const { return have_; }
    bool fits(std::int32_t frames) const { return have_ + frames <= static_cast<long long>(room_); }
    // Room for `room` frames a row, what is held kept.
    bool widen(std::size_t room);
    // Empty, its next frame `frame` of the stage's output (a span run
    // elsewhere, which hands back what it adds there).
    void restart(long long frame) {
        base_ = frame;
        have_ = 0;
        finished = false;
    }
    // The stage's next n frames went straight to where they are taken (the
    // render's output), none held.
    void pass(std::int32_t n) { base_ += n; }
    // What lies from frame `frame` on is not handed on.
    void cut(long long frame) { have_ = std::min(std::max(frame - base_, 0LL), have_); }
    // The stage wrote n frames at the end: the first `from` of them are latency, left out.
    void keep(std::int32_t n, long long from) {
        if (from > 0 && from < n)
            for (std::size_t c = 0; c < rows_; ++c)
                std::memmove(row(c) + have_, row(c) + have_ + from,
                             static_cast<std::size_t>(n - from) * sizeof(float));
        have_ += n - std::min<long long>(from, n);
    }
    // What comes next is at `frame`: what lies before it is done with.
    void drop_before(long long frame) {
        const long long gone = std::min(std::max(frame - base_, 0LL), have_);
        if (gone == 0) return;
        have_ -= gone;
        base_ += gone;
        for (std::size_t c = 0; c < rows_ && have_ > 0; ++c)
            std::memmove(row(c), row(c) + gone, static_cast<std::size_t>(have_) * sizeof(float));
    }
    // Whether all of the stage's output is here or was taken.
    bool finished = false;

private:
    std::vector<float> data_;
    std::size_t rows_ = 0, room_ = 0;
    long long base_ = 0, have_ = 0;
};

// What a stage reads: the recording (rows null), or the held output of the stage before it.
struct Source {
    const float* const * rows;
    long long base, end;
    bool finished;
};

enum class Phase {
    main,  // what it is given, and its latency after it
    tail,  // silence until its output stays silent
    done,
};

struct Stage {
    // Where a render begins: the instance's values, nothing rendered.
    void start(PluginInstance* i, bool compensate, long long tail_frames, const AutomationSchedule* automated);
    // The end of what the next stage may take: in the tail, up to its last frame
    // of sound (the silence after it is handed on only when sound follows).
    long long ready() const {
        return phase == Phase::tail ? std::min(out.end(), tail_from + silent_since) : out.end();
    }
    // Moves on to the next phase when done with this one; true if it did.
    // False in *enough when memory ran out.
    bool settle(const Source& in, const RenderJob& job, bool* enough);
    // The frames of the next piece, or 0 when it cannot run yet: its pieces
    // are those of a plug-in rendered alone, so a full piece waits for a full
    // piece of input unless the input is complete.
    std::int32_t runnable(const Source& in) const {
        long long n = 0;
        if (phase == Phase::main) {
            if (target >= 0)
                n = std::min<long long>(piece, std::max<long long>(skip, 0) + target - at);
            else if (in.end >= at + piece)
                n = piece;
        } else if (phase == Phase::tail) {
            n = std::min<long long>(piece, plan.limit - rendered);
        }
        if (n <= 0 || !out.fits(static_cast<std::int32_t>(n))) return 0;
        return static_cast<std::int32_t>(n);
    }
    // One piece of at most `most` frames: its automation cuts it where a
    // render of the plug-in alone would. recording: the first stage's input
    // (null for the others, which read `in`). into: the render's output, for
    // the last stage, whose output frame out.base() is the next it takes: a
    // piece that lands there whole is written there, not held (null: held).
    RenderResult step(const Source& in, const SampleFrames* recording, std::int32_t most,
                      const RenderOutput* into = nullptr);
    // Done and total of a control that counts frames through this stage.
    long long total_through() const;

    PluginInstance* instance = nullptr;
    Processor* processor = nullptr;
    std::int32_t piece = 1;
    InputWiring wiring;
    long long at = 0;       // frames rendered
    long long skip = 0;     // latency frames left out; -1 until its first piece has run
    long long extra = 0;    // frames of silence it renders past what it is given
    long long target = -1;  // frames of its main output; known once its whole input is
    Phase phase = Phase::main;
    TailPlan plan;
    long long rendered = 0, silent_since = 0;  // of the tail
    long long tail_from = 0;                   // the frame of its output where its tail starts
    const AutomationSchedule* schedule = nullptr;
    AutomationPlayer automation;
    // A plug-in run elsewhere whose job went ahead: each advance of the stage
    // is a span run there (null: the stage runs here, piece by piece).
    SpanRunner* runner = nullptr;
    // Room kept from render to render (see render.cpp).
    std::vector<const float*> in_ptrs;
    std::vector<float*> out_ptrs;
    std::vector<const float*> held_rows;  // out's rows, as the next stage reads them
    std::vector<float> scratch;           // the first stage's input converted, a piece
    Held out;

private:
    void finish();
};

}  // namespace sondrel
