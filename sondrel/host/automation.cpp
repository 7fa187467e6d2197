#include "host/automation.h"

#include <algorithm>
#include <new>

#include "host/vst_host.h"

namespace sondrel {

bool AutomationSchedule::add_points(VstInt32 param, const AutomationPoint* points, std::size_t count) {
    if (count == 0) return true;
    try {
        curves_.push_back(Curve{param, false, std::vector<AutomationPoint>(points, points + count), {}});
    } catch (const std::bad_alloc&) {
        return false;
    }
    settled_ = std::max(settled_, points[count - 1].frame);
    return true;
}

bool AutomationSchedule::add_frames(VstInt32 param, const float* values, std::size_t count) {
    if (count == 0) return true;
    try {
        curves_.push_back(Curve{param, true, {}, std::vector<float>(values, values + count)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    settled_ = std::max(settled_, static_cast<long long>(count) - 1);
    return true;
}

float AutomationSchedule::value(std::size_t i, long long frame) const {
    const Curve& c = curves_[i];
    if (c.per_frame)
        return c.frames[static_cast<std::size_t>(
            std::min<long long>(std::max(frame, 0LL), static_cast<long long>(c.frames.size()) - 1))];
    const std::vector<AutomationPoint>& p = c.points;
    // The first point after frame; the one before it holds or starts the ramp.
    const auto next = std::upper_bound(p.begin(), p.end(), frame,
                                       [](long long f, const AutomationPoint& a) { return f < a.frame; });
    if (next == p.begin()) return p.front().value;
    if (next == p.end()) return p.back().value;
    const AutomationPoint& a = *(next - 1);
    const AutomationPoint& b = *next;  // b.frame > frame >= a.frame
    const double t = static_cast<double>(frame - a.frame) / static_cast<double>(b.frame - a.frame);
    return static_cast<float>(a.value + (static_cast<double>(b.value) - a.value) * t);
}

long long AutomationSchedule::next_point(long long after) const {
    long long next = kNever;
    for (const Curve& c : curves_) {
        if (c.per_frame) continue;
        const auto at = std::upper_bound(c.points.begin(), c.points.end(), after,
                                         [](long long f, const AutomationPoint& a) { return f < a.frame; });
        if (at != c.points.end()) next = std::min(next, at->frame);
    }
    return next;
}

bool AutomationPlayer::start(const AutomationSchedule* schedule, VstInt32 step) {
    schedule_ = schedule && !schedule->empty() ? schedule : nullptr;
    step_ = std::min(std::max(step, 1), kMaxAutomationStep);
    first_ = true;
    settled_sent_ = false;
    try {
        sent_.assign(schedule_ ? schedule_->size() : 0, 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

VstInt32 AutomationPlayer::piece(long long at, VstInt32 n) const {
    if (!schedule_) return n;
    long long end = at + n;
    // On the multiples of step, so that where a value lands does not hang on
    // the block size or on where the breakpoints fall.
    if (at < schedule_->settled()) end = std::min(end, (at / step_ + 1) * step_);
    end = std::min(end, schedule_->next_point(at));
    return static_cast<VstInt32>(end - at);
}

void AutomationPlayer::send(AEffect* e, long long at) {
    // Once the settled values are sent, nothing changes any more.
    if (!schedule_ || settled_sent_) return;
    settled_sent_ = at >= schedule_->settled();
    for (std::size_t i = 0; i < sent_.size(); ++i) {
        const float v = schedule_->value(i, at);
        if (!first_ && v == sent_[i]) continue;
        vst_set_parameter(e, schedule_->param(i), v);
        sent_[i] = v;
    }
    first_ = false;
}

}  // namespace sondrel
