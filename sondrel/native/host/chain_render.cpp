#include "native/host/chain_render.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "native/host/isolated_proxy.h"

namespace sondrel {

namespace {

// A link's output, aligned with its input (its latency left out), from the
// frame the next link has reached on: the link writes its pieces at the end,
// the next link reads them in place, so frames cross between links without a
// copy unless a latency or unequal pieces leave some over.
class Held {
public:
    // Empty, with room for rows x room values (kept from an earlier render when
    // it is large enough: nothing is read before it is written).
    bool make(std::size_t rows, std::size_t room) {
        try {
            if (data_.size() < rows * room) data_.resize(rows * room);
        } catch (const std::bad_alloc&) {
            return false;
        }
        rows_ = rows;
        room_ = room;
        base_ = have_ = 0;
        finished = false;
        return true;
    }
    std::size_t rows() const { return rows_; }
    std::size_t room() const { return room_; }
    float* row(std::size_t c) { return data_.data() + c * room_; }
    const float* row(std::size_t c) const { return data_.data() + c * room_; }
    // Frames [base, end) of the link's aligned output are held.
    long long base() const { return base_; }
    long long end() const { return base_ + have_; }
    long long have() const { return have_; }
    bool fits(VstInt32 frames) const { return have_ + frames <= static_cast<long long>(room_); }
    // Room for `room` frames a row, what is held kept.
    bool widen(std::size_t room) {
        if (room <= room_) return true;
        try {
            data_.resize(rows_ * room);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (std::size_t c = rows_; c-- > 1;)
            std::memmove(data_.data() + c * room, data_.data() + c * room_,
                         static_cast<std::size_t>(have_) * sizeof(float));
        room_ = room;
        return true;
    }
    // What lies from frame `frame` on is not handed on.
    void cut(long long frame) { have_ = std::min(std::max(frame - base_, 0LL), have_); }
    // The link wrote n frames at the end: the first `from` of them are latency, left out.
    void keep(VstInt32 n, long long from) {
        if (from > 0 && from < n)
            for (std::size_t c = 0; c < rows_; ++c)
                std::memmove(row(c) + have_, row(c) + have_ + from,
                             static_cast<std::size_t>(n - from) * sizeof(float));
        have_ += n - std::min<long long>(from, n);
    }
    // The next link is at `frame`: what lies before it is done with.
    void drop_before(long long frame) {
        const long long gone = std::min(std::max(frame - base_, 0LL), have_);
        if (gone == 0) return;
        have_ -= gone;
        base_ += gone;
        for (std::size_t c = 0; c < rows_ && have_ > 0; ++c)
            std::memmove(row(c), row(c) + gone, static_cast<std::size_t>(have_) * sizeof(float));
    }
    // Whether all of the link's output is here or was taken.
    bool finished = false;

private:
    std::vector<float> data_;
    std::size_t rows_ = 0, room_ = 0;
    long long base_ = 0, have_ = 0;
};

// What a link reads: the recording, or the held output of the link before it.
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

struct Link {
    // Where a render begins: the instance's values, nothing rendered.
    void start(VstInstance* i, bool compensate, long long tail_frames, const AutomationSchedule* automated) {
        instance = i;
        effect = i->effect();
        piece = effect ? vst_render_piece(*i) : 1;
        isolated = isolated_is_proxy(effect);
        wiring = InputWiring{};
        at = 0;
        skip = compensate ? -1 : 0;
        extra = tail_frames;
        target = -1;
        phase = Phase::main;
        plan = VstTailPlan{};
        rendered = silent_since = tail_from = 0;
        schedule = automated;
    }
    // The end of what the next link may take: in the tail, up to its last frame
    // of sound (the silence after it is handed on only when sound follows).
    long long ready() const {
        return phase == Phase::tail ? std::min(out.end(), tail_from + silent_since) : out.end();
    }

    VstInstance* instance = nullptr;
    AEffect* effect = nullptr;
    VstInt32 piece = 1;
    bool isolated = false;
    InputWiring wiring;
    long long at = 0;       // frames rendered
    long long skip = 0;     // latency frames left out; -1 until its first piece has run
    long long extra = 0;    // frames of silence it renders past what it is given
    long long target = -1;  // frames of its main output; known once its whole input is
    Phase phase = Phase::main;
    VstTailPlan plan;
    long long rendered = 0, silent_since = 0;  // of the tail
    long long tail_from = 0;                   // the frame of its output where its tail starts
    const AutomationSchedule* schedule = nullptr;
    AutomationPlayer automation;
    // Room kept from render to render (see t_links).
    std::vector<const float*> in_ptrs;
    std::vector<float*> out_ptrs;
    std::vector<const float*> held_rows;  // out's rows, as the next link reads them
    std::vector<float> scratch;           // the first link's input converted, a piece
    Held out;
};

// The links' room of this thread's renders, kept for the next: a chain
// rendered again (a call per block) allocates nothing. Renders on one thread
// never overlap (nothing in one calls out to code that could start another).
thread_local std::vector<Link> t_links;

class ChainRender {
public:
    ChainRender(const ChainRenderJob& job, const ChainOutput& output)
        : job_(job), output_(output), links_(t_links) {}

    ChainResult run(std::size_t* failed) {
        ChainResult made = make(failed);
        if (made != ChainResult::ok) return made;
        ControlPoll poll(job_.control);
        const long long expected = frames() + std::max(job_.tail, 0);
        // Each round gives every link that can run one piece, in order, so a
        // piece goes down the chain while it is still in the cache.
        for (;;) {
            bool moved = false;
            for (std::size_t k = 0; k < links_.size(); ++k) {
                settle(k);
                const VstInt32 n = runnable(k);
                if (n == 0) continue;
                const ChainResult r = step(k, n);
                if (r != ChainResult::ok) {
                    *failed = k;
                    return r;
                }
                moved = true;
            }
            bool changed = false;
            for (std::size_t k = 0; k < links_.size(); ++k) changed = settle(k) || changed;
            if (out_of_memory_) return ChainResult::no_memory;
            if (links_.back().phase == Phase::done) {
                if (job_.control) job_.control->done = job_.control->total = delivered_;
                return ChainResult::ok;
            }
            // Some link can always run until the last is done; never spin.
            if (!moved && !changed) return ChainResult::no_memory;
            // Between rounds only: each link has run whole pieces. Tails rendered
            // until silent make the output longer than expected.
            if (!poll(delivered_, std::max(expected, delivered_))) return ChainResult::interrupted;
        }
    }

private:
    long long frames() const { return std::min<long long>(std::max(job_.input.frames, 0LL), INT_MAX); }

    ChainResult make(std::size_t* failed) {
        try {
            links_.resize(job_.count);
        } catch (const std::bad_alloc&) {
            return ChainResult::no_memory;
        }
        for (std::size_t k = 0; k < job_.count; ++k) {
            Link& l = links_[k];
            l.start(job_.links[k], job_.compensate, k == 0 ? job_.tail : 0,
                    job_.automation ? job_.automation[k] : nullptr);
            if (!l.effect || !vst_drivable(l.effect)) {
                *failed = k;
                return ChainResult::not_drivable;
            }
            if (!l.automation.start(l.schedule, job_.step)) return ChainResult::no_memory;
        }
        for (std::size_t k = 0; k < job_.count; ++k) {
            Link& l = links_[k];
            const VstInt32 nin = vst_channels(l.effect->numInputs), nout = vst_channels(l.effect->numOutputs);
            l.wiring = input_wiring(k == 0 ? job_.input.channels : links_[k - 1].effect->numOutputs, nin);
            // Room for its own piece beside what the next link has not yet had.
            const bool last = k + 1 == job_.count;
            const auto room = static_cast<std::size_t>(l.piece) +
                              (last ? 0 : static_cast<std::size_t>(links_[k + 1].piece));
            if (!l.out.make(static_cast<std::size_t>(nout), room)) return ChainResult::no_memory;
            try {
                l.in_ptrs.resize(static_cast<std::size_t>(nin));
                l.out_ptrs.resize(static_cast<std::size_t>(nout));
                l.held_rows.clear();
                for (std::size_t c = 0; c < l.out.rows(); ++c) l.held_rows.push_back(l.out.row(c));
                // The recording, when not held as float32, is converted a piece at a time.
                if (k == 0 && job_.input.converts())
                    l.scratch.resize((l.wiring.spread ? 1 : l.wiring.given) * static_cast<std::size_t>(l.piece));
            } catch (const std::bad_alloc&) {
                return ChainResult::no_memory;
            }
            // MIDI goes to the first link (chain_render scheduled it); the others hear none.
            if (k > 0) l.instance->driver().forget_events();
        }
        return ChainResult::ok;
    }

    Source source(std::size_t k) const {
        if (k == 0) return Source{nullptr, 0, frames(), true};
        const Link& before = links_[k - 1];
        return Source{before.held_rows.data(), before.out.base(), before.ready(), before.out.finished};
    }

    void finish(Link& l) {
        if (l.phase == Phase::tail) l.out.cut(l.ready());
        l.phase = Phase::done;
        l.out.finished = true;
    }

    // Moves link k on to its next phase when it has done with this one; true if it did.
    bool settle(std::size_t k) {
        Link& l = links_[k];
        const Phase was = l.phase;
        if (l.phase == Phase::main) {
            const Source in = source(k);
            if (l.target < 0 && in.finished) l.target = in.end + l.extra;
            if (l.target >= 0 && (l.target == 0 || (l.skip >= 0 && l.at >= l.skip + l.target))) {
                if (job_.auto_tail) {
                    l.phase = Phase::tail;
                    l.plan = vst_tail_plan(*l.instance, l.target, job_.tail_window);
                    l.tail_from = l.out.end();
                    // Room for a window of silence held back beside the pieces.
                    if (l.out.widen(l.out.room() + static_cast<std::size_t>(l.plan.quiet)))
                        for (std::size_t c = 0; c < l.out.rows(); ++c) l.held_rows[c] = l.out.row(c);
                    else
                        out_of_memory_ = true;
                    // As process() renders its tail: a render of its own, sent every value anew.
                    l.automation.restart();
                } else {
                    finish(l);
                }
            }
        }
        if (l.phase == Phase::tail && !(l.rendered < l.plan.limit && l.rendered - l.silent_since < l.plan.quiet))
            finish(l);
        return l.phase != was;
    }

    // The frames of link k's next piece, or 0 when it cannot run yet: its
    // pieces are those process() would give it, so a full piece waits for a
    // full piece of input unless the input is complete.
    VstInt32 runnable(std::size_t k) const {
        const Link& l = links_[k];
        long long n = 0;
        if (l.phase == Phase::main) {
            if (l.target >= 0)
                n = std::min<long long>(l.piece, std::max<long long>(l.skip, 0) + l.target - l.at);
            else if (source(k).end >= l.at + l.piece)
                n = l.piece;
        } else if (l.phase == Phase::tail) {
            n = std::min<long long>(l.piece, l.plan.limit - l.rendered);
        }
        if (n <= 0 || !l.out.fits(static_cast<VstInt32>(n))) return 0;
        return static_cast<VstInt32>(n);
    }

    // One piece of at most `most` frames through link k: the one place a link
    // is run. Its automation cuts the piece where process() would.
    ChainResult step(std::size_t k, VstInt32 most) {
        Link& l = links_[k];
        BlockDriver& driver = l.instance->driver();
        const VstInt32 n = l.automation.piece(l.at, most);
        l.automation.send(l.effect, l.at);
        // The counts are read again between pieces: a plug-in may change them inside one.
        if (!driver.prepare(l.effect, l.piece)) return ChainResult::no_memory;
        const Source in = source(k);
        const long long valid =
            std::min<long long>(std::max<long long>((in.finished ? in.end : l.at + n) - l.at, 0), n);
        VstPiece p;
        if (valid > 0) {
            // The one channel that feeds every input is read once.
            const std::size_t read = l.wiring.spread ? 1 : l.wiring.given;
            for (std::size_t c = 0; c < l.wiring.given; ++c)
                l.in_ptrs[c] = c >= read ? l.in_ptrs[0]
                               : k > 0   ? in.rows[c] + (l.at - in.base)
                                       : job_.input.read(static_cast<int>(c), l.at, static_cast<std::size_t>(valid),
                                                         l.scratch.data() + c * static_cast<std::size_t>(l.piece));
            p.inputs = l.in_ptrs.data();
            p.inputs_given = l.wiring.given;
            p.input_frames = static_cast<VstInt32>(valid);
            // What the link before gave is had once: the plug-in may have it
            // as it is (and write over it), but for the recording, which is
            // never written, one buffer that feeds several inputs, and a piece
            // it fills only in part (silence goes after the copy).
            p.copy_inputs = k == 0 || l.wiring.spread || valid < n;
        }
        for (std::size_t c = 0; c < l.out_ptrs.size(); ++c) l.out_ptrs[c] = l.out.row(c) + l.out.have();
        p.outputs = l.out_ptrs.data();
        p.outputs_given = l.out_ptrs.size();
        p.frames = n;
        driver.run(l.effect, p, l.at);
        // Notes sent before this call are consumed by it.
        l.instance->release_events();
        if (l.isolated && isolated_failure(l.effect)) return ChainResult::failed;
        // Many plug-ins say their latency only once running.
        if (l.skip < 0) l.skip = std::min<long long>(std::max<VstInt32>(l.effect->initialDelay, 0), kMaxLatency);
        if (l.phase == Phase::tail) {
            // The last frame with sound in it starts the quiet run anew.
            if (const VstInt32 sound = vst_last_sound(l.out_ptrs.data(), l.out_ptrs.size(), n))
                l.silent_since = l.rendered + sound;
            l.rendered += n;
        }
        l.out.keep(n, std::max<long long>(l.skip - l.at, 0));
        l.at += n;
        if (k > 0) links_[k - 1].out.drop_before(l.at);
        return k + 1 == links_.size() ? deliver(l) : ChainResult::ok;
    }

    // The last link's output, taken out as the chain's as far as it is ready.
    ChainResult deliver(Link& l) {
        Held& out = l.out;
        const auto n = static_cast<std::size_t>(l.ready() - out.base());
        if (output_.grown) {
            try {
                for (std::size_t c = 0; c < output_.grown->size() && c < out.rows(); ++c)
                    (*output_.grown)[c].insert((*output_.grown)[c].end(), out.row(c), out.row(c) + n);
            } catch (const std::bad_alloc&) {
                return ChainResult::no_memory;
            }
        } else {
            // Never past the frames given, whatever a plug-in does.
            const std::size_t fit = std::min<std::size_t>(
                n, static_cast<std::size_t>(std::max<long long>(output_.out_frames - delivered_, 0)));
            for (std::size_t c = 0; c < output_.outputs_given && c < out.rows(); ++c)
                std::memcpy(output_.outputs[c] + delivered_, out.row(c), fit * sizeof(float));
        }
        delivered_ += static_cast<long long>(n);
        out.drop_before(out.base() + static_cast<long long>(n));
        return ChainResult::ok;
    }

    const ChainRenderJob& job_;
    const ChainOutput& output_;
    std::vector<Link>& links_;
    long long delivered_ = 0;
    bool out_of_memory_ = false;
};

}  // namespace

ChainResult chain_render(const ChainRenderJob& job, const ChainOutput& output, std::size_t* link) {
    if (job.count == 0) return ChainResult::ok;
    const auto frames = static_cast<VstInt32>(std::min<long long>(std::max(job.input.frames, 0LL), INT_MAX));
    const ScheduledEvents scheduled(job.links[0]->driver(), job.events, job.event_count, frames);
    // Every link plays the one transport, as process() plays it, and stops after.
    bool playing = static_cast<bool>(scheduled);
    for (std::size_t k = 0; k < job.count; ++k) playing = job.links[k]->play(job.tempo) && playing;
    ChainResult result = ChainResult::no_memory;
    if (playing) {
        ChainRender render(job, output);
        result = render.run(link);
    }
    for (std::size_t k = 0; k < job.count; ++k) job.links[k]->stop_playing();
    return result;
}

}  // namespace sondrel
