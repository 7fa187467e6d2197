#include "native/host/render.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <new>

#include "native/host/span_runner.h"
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
            bool moved = false, ran = false;
            for (std::size_t k = 0; k < stages_.size(); ++k) {
                if (stages_[k].runner) {
                    const bool was_ran = ran;
                    const RenderResult r = advance(k, was_ran, poll, &ran);
                    moved = moved || ran;
                    if (r != RenderResult::ok) {
                        *failed = k;
                        return r;
                    }
                    if (ran && !delivered && k == 0 && !poll(stages_[0].at, stages_[0].total_through()))
                        return RenderResult::interrupted;
                    continue;
                }
                ran = false;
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
                moved = ran = true;
                // Counted through the first plug-in, the control is asked after each of its pieces.
                if (!delivered && k == 0 && !poll(stages_[0].at, stages_[0].total_through()))
                    return RenderResult::interrupted;
            }
            bool changed = false, enough = true;
            // A stage run elsewhere settles there, within its spans.
            for (std::size_t k = 0; k < stages_.size(); ++k)
                if (!stages_[k].runner) changed = stages_[k].settle(source(k), job_, &enough) || changed;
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
            s.wiring = input_wiring(k == 0 ? job_.input.channels : stages_[k - 1].processor->layout().outputs,
                                    layout.inputs);
            // A job of a plug-in run elsewhere goes ahead to where it runs, which
            // then runs it in spans; one that cannot go runs here piece by piece.
            s.runner = s.processor->spans();
            if (s.runner && !s.runner->begin(s, job_, k)) s.runner = nullptr;
        }
        for (std::size_t k = 0; k < job_.count; ++k) {
            Stage& s = stages_[k];
            const ChannelLayout layout = s.processor->layout();
            const std::int32_t nin = layout.inputs, nout = layout.outputs;
            // Room for its own piece (or span) beside what the next stage has not yet had.
            const bool last = k + 1 == job_.count;
            const auto room = static_cast<std::size_t>(stride(s)) +
                              (last ? 0 : static_cast<std::size_t>(stride(stages_[k + 1])));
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

    // Whether stage k may run this round (one run elsewhere: may run a span).
    bool can_run(std::size_t k) const {
        const Stage& s = stages_[k];
        return s.phase != Phase::done && (s.runner || s.runnable(source(k)) > 0);
    }

    // The most frames a stage runs at a time.
    static long long stride(const Stage& s) { return s.runner ? s.runner->span() : s.piece; }

    // Tells a control of a span's pieces as the render would of its own.
    class SpanProgress final : public SpanRunner::Watch {
    public:
        SpanProgress(ControlPoll& poll, bool through, bool delivered, long long expected)
            : poll_(poll), through_(through), delivered_(delivered), expected_(expected) {}
        bool piece(long long at, long long total, long long ready) override {
            if (through_) return poll_(at, total);
            // The last stage's output is delivered as far as it is ready.
            if (delivered_) return poll_(ready, std::max(expected_, ready));
            return true;
        }

    private:
        ControlPoll& poll_;
        bool through_, delivered_;
        long long expected_;
    };

    // A span of stage k, run elsewhere, when a span of its input is there, or
    // all of it, or the stage before it could not run this round (*ran: it moved).
    RenderResult advance(std::size_t k, bool before_ran, ControlPoll& poll, bool* ran) {
        Stage& s = stages_[k];
        *ran = false;
        const Source in = source(k);
        if (s.phase == Phase::done || (before_ran && !in.finished && in.end - s.at < s.runner->span()))
            return RenderResult::ok;
        const long long at = s.at, end = s.out.end();
        const Phase was = s.phase;
        const bool last = k + 1 == stages_.size();
        const bool delivered = job_.progress == RenderProgress::delivered;
        SpanProgress watch(poll, !delivered && k == 0, delivered && last, frames() + std::max(job_.tail, 0));
        // A whole span when its output has room for one; less only when the
        // stage after it cannot make room by running.
        const long long budget = static_cast<long long>(s.out.room()) - s.out.have();
        if (budget < s.runner->span() && !last && can_run(k + 1)) return RenderResult::ok;
        RenderResult r = s.runner->advance(s, in, k == 0 ? &job_.input : nullptr, budget, &watch);
        *ran = s.at != at || s.phase != was || s.out.end() != end;
        if (k > 0) stages_[k - 1].out.drop_before(s.at);
        if (last && r != RenderResult::failed) {
            const RenderResult d = deliver(s);
            if (d != RenderResult::ok) r = d;
        }
        return r;
    }

    RenderResult step(std::size_t k, std::int32_t most) {
        Stage& s = stages_[k];
        const bool last = k + 1 == stages_.size();
        const long long taken = s.out.base();
        const RenderResult r = s.step(source(k), k == 0 ? &job_.input : nullptr, most, last ? &output_ : nullptr);
        if (r != RenderResult::ok) return r;
        if (k > 0) stages_[k - 1].out.drop_before(s.at);
        if (!last) return RenderResult::ok;
        // What went straight into the output is delivered; what is held is taken out.
        delivered_ += s.out.base() - taken;
        return deliver(s);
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
    for (Stage& s : *room.stages())
        if (s.runner) {
            s.runner->end();
            s.runner = nullptr;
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
