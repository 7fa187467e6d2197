// The device's position during a pull: the frame of its output that the block
// being pulled on this thread starts at, set by the device's tick and moved on
// by a link that gathers its input in several requests. A plug-in pulled then
// plays its transport from there. Never touches Python.
#pragma once

namespace sondrel {

class PullPosition {
public:
    // frame: where the block asked for now starts; -1 when no device pulls.
    explicit PullPosition(long long frame) : outer_(t_frame) { t_frame = frame; }
    ~PullPosition() { t_frame = outer_; }
    PullPosition(const PullPosition&) = delete;
    PullPosition& operator=(const PullPosition&) = delete;

    // The frame, or -1 outside a device's pull.
    static long long now() { return t_frame; }
    // The frame `frames` further on than now (-1 stays -1).
    static long long after(long long frames) { return t_frame < 0 ? -1 : t_frame + frames; }

private:
    static thread_local long long t_frame;  // native/base/pull_position.cpp
    long long outer_;
};

}  // namespace sondrel
