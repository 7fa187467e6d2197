// Parameter changes over a recording: for each automated parameter either
// breakpoints (frame, value), linear between them, or one value a frame. A
// render asks where the next change falls and what every value is at a frame;
// it keeps no position of its own, so any driver may share one. Never touches Python.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/processor/processor.h"

namespace sondrel {

// The longest stretch between two sets of automated values by default, and the bounds of the setting.
constexpr std::int32_t kAutomationStep = 32;
constexpr std::int32_t kMaxAutomationStep = 8192;

struct AutomationPoint {
    long long frame;
    float value;
};

class AutomationSchedule {
public:
    // No change at or after this frame.
    static constexpr long long kNever = LLONG_MAX;

    // A parameter's breakpoints, frames not decreasing (several at one frame:
    // a jump to the last of them). Before the first the value is the first's,
    // from the last on the last's. At least one point. False when memory ran out.
    bool add_points(std::int32_t param, const AutomationPoint* points, std::size_t count);
    // A parameter's value at each of frames 0..count-1 (count at least 1); the
    // last one holds after them. False when memory ran out.
    bool add_frames(std::int32_t param, const float* values, std::size_t count);
    // The same without a copy of a long recording's curve: the values stay the
    // caller's, and must outlive every use of the schedule.
    bool add_frames_borrowed(std::int32_t param, const float* values, std::size_t count);
    void clear() {
        curves_.clear();
        settled_ = 0;
    }

    bool empty() const { return curves_.empty(); }
    std::size_t size() const { return curves_.size(); }
    std::int32_t param(std::size_t i) const { return curves_[i].param; }
    // The i-th parameter's value at a frame. cursor: where the last look-up of
    // this parameter ended (start at 0), which makes a walk forward cheap.
    float value(std::size_t i, long long frame) const {
        std::size_t cursor = 0;
        return value(i, frame, cursor);
    }
    float value(std::size_t i, long long frame, std::size_t& cursor) const;
    // The i-th parameter's curve as it was added: its breakpoints (per_frame
    // false) or its values a frame; count of either.
    bool per_frame(std::size_t i) const { return curves_[i].per_frame; }
    const AutomationPoint* points(std::size_t i) const { return curves_[i].points.data(); }
    const float* frames(std::size_t i) const { return curves_[i].frames; }
    std::size_t count(std::size_t i) const {
        return curves_[i].per_frame ? curves_[i].count : curves_[i].points.size();
    }
    // The first breakpoint of any parameter after frame `after`, or kNever: a
    // render starts a piece there, so that the value lands on its frame.
    long long next_point(long long after) const;
    // From this frame on no value changes: a render need not cut its pieces
    // short there.
    long long settled() const { return settled_; }

private:
    struct Curve {
        std::int32_t param;
        bool per_frame;
        std::vector<AutomationPoint> points;  // breakpoints
        // or one value a frame: count of them, own's or the caller's
        std::vector<float> own;
        const float* frames;
        std::size_t count;
    };
    std::vector<Curve> curves_;
    long long settled_ = 0;
};

// Plays a schedule into a plug-in, piece by piece of a render: how long the
// piece starting at a frame may be, and the values sent before it.
class AutomationPlayer {
public:
    // schedule null or empty: pieces are left as they are and nothing is sent.
    // step: 1 to kMaxAutomationStep. False when memory ran out.
    bool start(const AutomationSchedule* schedule, std::int32_t step);
    // As if started again: every value is sent before the next piece, as a
    // new render (a tail after the recording) sends them. Allocates nothing.
    void restart();
    // At most n, cut at the next multiple of step while values still change,
    // and at the next breakpoint.
    std::int32_t piece(long long at, std::int32_t n);
    // Sends, before the piece starting at frame at, each value that differs
    // from the one sent last (all of them the first time).
    void send(Processor& processor, long long at);

private:
    const AutomationSchedule* schedule_ = nullptr;
    long long step_ = kAutomationStep;
    std::vector<float> sent_, values_;
    std::vector<ParamChange> changes_;  // what one send hands over
    std::vector<std::size_t> cursors_;
    // The next breakpoint after frame from_, kept while the render walks on to it.
    long long from_ = 0, next_point_ = -1;
    bool first_ = true;
    bool settled_sent_ = false;
};

}  // namespace sondrel
