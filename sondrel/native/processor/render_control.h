// The caller's say in long native work (a whole recording, a tail, a scan):
// asked between pieces of the work, never inside one, so what is stopped
// leaves the plug-in as the last whole piece left it. Never touches Python.
#pragma once

#include <chrono>

namespace sondrel {

// How often the work stops to ask, by the monotonic clock: often enough that a
// Ctrl-C is felt within a tenth of a second, seldom enough to cost nothing.
constexpr std::chrono::milliseconds kControlInterval{50};

struct RenderControl {
    // Told the frames done and the frames to do (which may still grow, as a tail
    // rendered until silent does); false stops the work. Null: never asked.
    bool (*keep_going)(void* ctx, long long done, long long total) = nullptr;
    void* ctx = nullptr;
    // The work so far, kept up to date between pieces whether asked or not.
    long long done = 0;
    long long total = 0;
};

// Asks a control (which may be null) at most every kControlInterval.
class ControlPoll {
public:
    explicit ControlPoll(RenderControl* control)
        : control_(control), next_(std::chrono::steady_clock::now() + kControlInterval) {}
    // After a piece: false when the control says stop.
    bool operator()(long long done, long long total) {
        if (!control_) return true;
        control_->done = done;
        control_->total = total;
        if (!control_->keep_going) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return true;
        next_ = now + kControlInterval;
        return control_->keep_going(control_->ctx, done, total);
    }

private:
    RenderControl* control_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace sondrel
