#include "native/host/render.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <new>

#include "native/host/stage.h"

namespace sondrel {

namespace {

// The stages' room of this thread's renders, kept for the next: a render made
// again (a call per block) allocates nothing. A render started from inside
// another (a progress callable that renders) takes room of its own.
struct Room {
    std::vector<Stage> stages;
    bool busy = false;
};
thread_local std::deque<Room> t_rooms;

class TakenRoom {
public:
    TakenRoom() {
        const auto free = std::find_if(t_rooms.begin(), t_rooms.end(), [](const Room& r) { return !r.busy; });
        try {
            room_ = free != t_rooms.end() ? &*free : &t_rooms.emplace_back();
        } catch (const std::bad_alloc&) {
            return;
        }
        room_->busy = true;
    }
    ~TakenRoom() {
        if (room_) room_->busy = false;
    }
    TakenRoom(const TakenRoom&) = delete;
    TakenRoom& operator=(const TakenRoom&) = delete;
    // Null when memory ran out.
    std::vector<Stage>* stages() const { return room_ ? &room_->stages : nullptr; }

private:
    Room* room_ = nullptr;
};

class Render {
public:
    Render(const RenderJob& job, const RenderOutput& output, std::vector<Stage>& stages)
        : job_(job), output_(output), stages_(stages) {}

    RenderResult run(std::size_t* failed) {
        RenderResult made = make(failed);
        if (made != RenderResult::ok) return made;
        ControlPoll poll(job_.control);
        const bool delivered = job_.progress == RenderProgress::delivered;
        const long long expected = frames() + std::max(job_.tail, 0);
        // Each round gives every stage that can run one piece, in order, so a
        // piece goes down the chain while it is still in the cache.
        for (;;) {
            bool moved = false;
            for (std::size_t k = 0; k < stages_.size(); ++k) {
                bool enough = true;
                stages_[k].settle(source(k), job_, &enough);
                if (!enough) return RenderResult::no_memory;
                const std::int32_t n = stages_[k].runnable(source(k));
                if (n == 0) continue;
                const RenderResult r = step(k, n);
                if (r != RenderResult::ok) {
                    *failed = k;
                    return r;
                }
                moved = true;
                // Counted through the first plug-in, the control is asked after each of its pieces.
                if (!delivered && k == 0 && !poll(stages_[0].at, stages_[0].total_through()))
                    return RenderResult::interrupted;
            }
            bool changed = false, enough = true;
            for (std::size_t k = 0; k < stages_.size(); ++k)
                changed = stages_[k].settle(source(k), job_, &enough) || changed;
            if (!enough) return RenderResult::no_memory;
            if (stages_.back().phase == Phase::done) {
                if (delivered && job_.control) job_.control->done = job_.control->total = delivered_;
                return RenderResult::ok;
            }
            // Some stage can always run until the last is done; never spin.
            if (!moved && !changed) return RenderResult::no_memory;
            // Between rounds only: each stage has run whole pieces. Tails rendered
            // until silent make the output longer than expected.
            if (delivered && !poll(delivered_, std::max(expected, delivered_))) return RenderResult::interrupted;
        }
    }

private:
    long long frames() const { return std::min<long long>(std::max(job_.input.frames, 0LL), INT_MAX); }

    RenderResult make(std::size_t* failed) {
        try {
            stages_.resize(job_.count);
        } catch (const std::bad_alloc&) {
            return RenderResult::no_memory;
        }
        for (std::size_t k = 0; k < job_.count; ++k) {
            Stage& s = stages_[k];
            s.start(job_.stages[k], job_.compensate, k == 0 ? job_.tail : 0,
                    job_.automation ? job_.automation[k] : nullptr);
            if (!s.processor || !s.processor->drivable()) {
                *failed = k;
                return RenderResult::not_drivable;
            }
            if (!s.automation.start(s.schedule, job_.step)) return RenderResult::no_memory;
        }
        for (std::size_t k = 0; k < job_.count; ++k) {
            Stage& s = stages_[k];
            const ChannelLayout layout = s.processor->layout();
            const std::int32_t nin = layout.inputs, nout = layout.outputs;
            s.wiring = input_wiring(k == 0 ? job_.input.channels : stages_[k - 1].processor->layout().outputs, nin);
            // Room for its own piece beside what the next stage has not yet had.
            const bool last = k + 1 == job_.count;
            const auto room = static_cast<std::size_t>(s.piece) +
                              (last ? 0 : static_cast<std::size_t>(stages_[k + 1].piece));
            if (!s.out.make(static_cast<std::size_t>(nout), room)) return RenderResult::no_memory;
            try {
                s.in_ptrs.resize(static_cast<std::size_t>(nin));
                s.out_ptrs.resize(static_cast<std::size_t>(nout));
                s.held_rows.clear();
                for (std::size_t c = 0; c < s.out.rows(); ++c) s.held_rows.push_back(s.out.row(c));
                // The recording, when not held as float32, is converted a piece at a time.
                if (k == 0 && job_.input.converts())
                    s.scratch.resize((s.wiring.spread ? 1 : s.wiring.given) * static_cast<std::size_t>(s.piece));
            } catch (const std::bad_alloc&) {
                return RenderResult::no_memory;
            }
            // MIDI goes to the first stage (render scheduled it); the others hear none.
            if (k > 0) s.instance->driver().forget_events();
        }
        return RenderResult::ok;
    }

    Source source(std::size_t k) const {
        if (k == 0) return Source{nullptr, 0, frames(), true};
        const Stage& before = stages_[k - 1];
        return Source{before.held_rows.data(), before.out.base(), before.ready(), before.out.finished};
    }

    RenderResult step(std::size_t k, std::int32_t most) {
        Stage& s = stages_[k];
        const RenderResult r = s.step(source(k), k == 0 ? &job_.input : nullptr, most);
        if (r != RenderResult::ok) return r;
        if (k > 0) stages_[k - 1].out.drop_before(s.at);
        return k + 1 == stages_.size() ? deliver(s) : RenderResult::ok;
    }

    // The last stage's output, taken out as the render's as far as it is ready.
    RenderResult deliver(Stage& s) {
        Held& out = s.out;
        const auto n = static_cast<std::size_t>(s.ready() - out.base());
        // Never past the frames given, whatever a plug-in does; the rest grows.
        const std::size_t fit = std::min<std::size_t>(
            n, static_cast<std::size_t>(std::max<long long>(output_.out_frames - delivered_, 0)));
        for (std::size_t c = 0; fit > 0 && c < output_.outputs_given && c < out.rows(); ++c)
            std::memcpy(output_.outputs[c] + delivered_, out.row(c), fit * sizeof(float));
        if (output_.grown && fit < n) {
            try {
                for (std::size_t c = 0; c < output_.grown->size() && c < out.rows(); ++c)
                    (*output_.grown)[c].insert((*output_.grown)[c].end(), out.row(c) + fit, out.row(c) + n);
            } catch (const std::bad_alloc&) {
                return RenderResult::no_memory;
            }
        }
        delivered_ += static_cast<long long>(n);
        out.drop_before(out.base() + static_cast<long long>(n));
        return RenderResult::ok;
    }

    const RenderJob& job_;
    const RenderOutput& output_;
    std::vector<Stage>& stages_;
    long long delivered_ = 0;
};

}  // namespace

RenderResult render(const RenderJob& job, const RenderOutput& output, std::size_t* stage) {
    if (job.count == 0) return RenderResult::ok;
    const TakenRoom room;
    if (!room.stages()) return RenderResult::no_memory;
    const auto frames = static_cast<std::int32_t>(std::min<long long>(std::max(job.input.frames, 0LL), INT_MAX));
    Processor* first = job.stages[0]->processor();
    if (!first) {
        *stage = 0;
        return RenderResult::not_drivable;
    }
    const ScheduledEvents scheduled(job.stages[0]->driver(), *first, job.events, job.event_count, frames);
    // Every stage plays the one transport and stops after.
    bool playing = static_cast<bool>(scheduled);
    for (std::size_t k = 0; job.tempo && k < job.count; ++k) playing = job.stages[k]->play(*job.tempo) && playing;
    RenderResult result = RenderResult::no_memory;
    if (playing) {
        Render rounds(job, output, *room.stages());
        result = rounds.run(stage);
    }
    for (std::size_t k = 0; job.tempo && k < job.count; ++k) job.stages[k]->stop_playing();
    return result;
}

bool still_rings(PluginInstance& instance, std::int32_t frames, RenderControl* control, bool* stopped) {
    Processor* p = instance.processor();
    if (!p || !p->drivable()) return false;
    std::vector<std::vector<float>> out;
    try {
        out.resize(static_cast<std::size_t>(p->layout().outputs));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Silence for exactly `frames` frames: the quiet run never ends it first.
    TailPlan listen;
    listen.quiet = frames + 1;
    listen.limit = frames;
    PluginInstance* stages[] = {&instance};
    RenderJob job;
    job.stages = stages;
    job.count = 1;
    job.auto_tail = true;
    job.plan = &listen;
    job.control = control;
    job.progress = RenderProgress::through_first;
    RenderOutput output;
    output.grown = &out;
    std::size_t stage = 0;
    const RenderResult result = render(job, output, &stage);
    if (stopped) *stopped = result == RenderResult::interrupted;
    // What is handed on ends with its last frame of sound.
    return result == RenderResult::ok && !out.empty() && !out[0].empty();
}

}  // namespace sondrel
