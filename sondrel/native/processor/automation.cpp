/*
 * Stores parameter curves and turns them into piece lengths and batches of changed values for a
 * processor. The schedule holds the curves and the frame at which they settle; the player keeps
 * the position, the cursors and the values sent last. start() must succeed first, since it sizes
 * the buffers send() fills. After that, piece() and send() take a piece's starting frame: one
 * bounds its length, the other hands over its values.
 */
#include "native/processor/automation.h"

#include <algorithm>
#include <new>

namespace sondrel {

// An empty curve is not stored, because value() reads the first and last point unchecked. settled_
// moves only after the push has succeeded, so a failed call leaves it as it was.
bool AutomationSchedule::add_points(std::int32_t param, const AutomationPoint* points, std::size_t count) {
    if (count == 0) return true;
    try {
        curves_.push_back(
            Curve{param, false, std::vector<AutomationPoint>(points, points + count), {}, nullptr, 0});
    } catch (const std::bad_alloc&) {
        return false;
    }
    settled_ = std::max(settled_, points[count - 1].frame);
    return true;
}

bool AutomationSchedule::add_frames(std::int32_t param, const float* values, std::size_t count) {
    if (count == 0) return true;
    try {
        curves_.push_back(Curve{param, true, {}, std::vector<float>(values, values + count), nullptr, count});
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A vector keeps its buffer when the list of curves moves it.
    curves_.back().frames = curves_.back().own.data();
    settled_ = std::max(settled_, static_cast<long long>(count) - 1);
    return true;
}

bool AutomationSchedule::add_frames_borrowed(std::int32_t param, const float* values, std::size_t count) {
    if (count == 0) return true;
    try {
        curves_.push_back(Curve{param, true, {}, {}, values, count});
    } catch (const std::bad_alloc&) {
        return false;
    }
    settled_ = std::max(settled_, static_cast<long long>(count) - 1);
    return true;
}

float AutomationSchedule::value(std::size_t i, long long frame, std::size_t& cursor) const {
    const Curve& c = curves_[i];
    if (c.per_frame)
        return c.frames[static_cast<std::size_t>(
            std::min<long long>(std::max(frame, 0LL), static_cast<long long>(c.count) - 1))];
    const std::vector<AutomationPoint>& p = c.points;
    // Past these two returns frame lies before the last point, so p[k + 1] below exists.
    if (frame < p.front().frame) return p.front().value;
    if (frame >= p.back().frame) return p.back().value;
    // The last point at or before frame: from the cursor on when it still lies
    // before frame, else searched for.
    std::size_t k = cursor < p.size() && p[cursor].frame <= frame ? cursor : 0;
    // With points at 0, 10, 20 and 30 and the cursor at 0, frame 12 takes the single step to index
    // 1, while frame 25 needs the search, which ends at index 2.
    if (k + 1 < p.size() && p[k + 1].frame <= frame) {
        if (k + 2 < p.size() && p[k + 2].frame > frame) {
            ++k;
        } else {
            const auto next = std::upper_bound(p.begin() + static_cast<std::ptrdiff_t>(k), p.end(), frame,
                                               [](long long f, const AutomationPoint& a) { return f < a.frame; });
            k = static_cast<std::size_t>(next - p.begin()) - 1;
        }
    }
    cursor = k;
    const AutomationPoint& a = p[k];
    const AutomationPoint& b = p[k + 1];  // b.frame > frame >= a.frame
    // Several points at one frame cannot make the divisor zero, since k is the last of them. From
    // 0.0 at frame 0 to 1.0 at frame 10, frame 4 gives 0.4.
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

bool AutomationPlayer::start(const AutomationSchedule* schedule, std::int32_t step) {
    schedule_ = schedule && !schedule->empty() ? schedule : nullptr;
    // At least 1, because piece() divides by it.
    step_ = std::min(std::max(step, 1), kMaxAutomationStep);
    restart();
    const std::size_t n = schedule_ ? schedule_->size() : 0;
    try {
        sent_.assign(n, 0.0f);
        values_.assign(n, 0.0f);
        cursors_.assign(n, 0);
        changes_.assign(n, ParamChange{0, 0.0f});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A next_point_ of -1 makes piece() look the breakpoint up again for any frame from 0 on. The
// cursors may stay, as value() checks them before use.
void AutomationPlayer::restart() {
    first_ = true;
    settled_sent_ = false;
    from_ = 0;
    next_point_ = -1;
}

std::int32_t AutomationPlayer::piece(long long at, std::int32_t n) {
    if (!schedule_) return n;
    if (at < from_ || at >= next_point_) {
        from_ = at;
        next_point_ = schedule_->next_point(at);
    }
    long long end = at + n;
    // On the multiples of step, so that where a value lands does not hang on
    // the block size or on where the breakpoints fall.
    if (at < schedule_->settled()) end = std::min(end, (at / step_ + 1) * step_);
    // With step 32, at 40 and n 512, the grid ends the piece at 64; a breakpoint at 50 shortens it
    // further, to 10 frames.
    end = std::min(end, next_point_);
    return static_cast<std::int32_t>(end - at);
}

void AutomationPlayer::send(Processor& processor, long long at) {
    // Once the settled values are sent, nothing changes any more.
    if (!schedule_ || settled_sent_) return;
    settled_sent_ = at >= schedule_->settled();
    bool changed = first_;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        values_[i] = schedule_->value(i, at, cursors_[i]);
        changed = changed || values_[i] != sent_[i];
    }
    if (!changed) return;
    std::size_t count = 0;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        // While first_ is set, sent_ says nothing about this run, so equal values go out too.
        if (!first_ && values_[i] == sent_[i]) continue;
        changes_[count++] = ParamChange{schedule_->param(i), values_[i]};
        sent_[i] = values_[i];
    }
    processor.set_params(changes_.data(), count);
    first_ = false;
}

}  // namespace sondrel
