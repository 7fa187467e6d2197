#include "native/host/stage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace sondrel {

InputWiring input_wiring(std::int32_t channels, std::int32_t inputs) {
    InputWiring w;
    const auto given = static_cast<std::size_t>(std::max(channels, 0));
    const auto in = static_cast<std::size_t>(std::max(inputs, 0));
    w.spread = given == 1 && in > 1;
    w.given = w.spread ? in : std::min(given, in);
    return w;
}

TailPlan tail_plan(PluginInstance& instance, long long out_frames, double window) {
    // Until it stays silent for the window, or for the tail the plug-in says
    // it has when that is longer (a delay that knows its longest gap), and for
    // a minute at most.
    const double rate = instance.settings().rate();
    long long limit = std::llround(kMaxTailSeconds * rate);
    limit = std::max<long long>(std::min<long long>(limit, INT_MAX - out_frames), 0);
    long long quiet = std::llround(std::min(window, kMaxTailSeconds) * rate);
    const std::int64_t told = instance.processor()->tail();
    if (told > quiet) quiet = std::min<long long>(told, limit);
    TailPlan plan;
    plan.quiet = static_cast<std::int32_t>(std::max<long long>(quiet, 1));
    plan.limit = static_cast<std::int32_t>(limit);
    return plan;
}

std::int32_t last_sound(const float* const * channels, std::size_t count, std::int32_t n) {
    for (std::int32_t i = n; i-- > 0;)
        for (std::size_t c = 0; c < count; ++c)
            if (!(std::fabs(channels[c][i]) < kSilentLevel)) return i + 1;  // NaN counts as sound
    return 0;
}

// ---- Held

bool Held::make(std::size_t rows, std::size_t room) {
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

bool Held::widen(std::size_t room) {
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

// ---- Stage

void Stage::start(PluginInstance* i, bool compensate, long long tail_frames, const AutomationSchedule* automated) {
    instance = i;
    processor = i->processor();
    piece = processor ? render_piece(i->told_blocksize()) : 1;
    wiring = InputWiring{};
    at = 0;
    skip = compensate ? -1 : 0;
    extra = tail_frames;
    target = -1;
    phase = Phase::main;
    plan = TailPlan{};
    rendered = silent_since = tail_from = 0;
    schedule = automated;
    runner = nullptr;
}

void Stage::finish() {
    if (phase == Phase::tail) out.cut(ready());
    phase = Phase::done;
    out.finished = true;
}

bool Stage::settle(const Source& in, const RenderJob& job, bool* enough) {
    const Phase was = phase;
    if (phase == Phase::main) {
        if (target < 0 && in.finished) target = in.end + extra;
        if (target >= 0 && (target == 0 || (skip >= 0 && at >= skip + target))) {
            if (job.auto_tail) {
                phase = Phase::tail;
                plan = job.plan ? *job.plan : tail_plan(*instance, target, job.tail_window);
                tail_from = out.end();
                // Room for a window of silence held back beside the pieces.
                if (out.widen(out.room() + static_cast<std::size_t>(plan.quiet)))
                    for (std::size_t c = 0; c < out.rows(); ++c) held_rows[c] = out.row(c);
                else
                    *enough = false;
                // A tail is rendered as a render of its own: sent every value anew.
                automation.restart();
            } else {
                finish();
            }
        }
    }
    if (phase == Phase::tail && !(rendered < plan.limit && rendered - silent_since < plan.quiet)) finish();
    return phase != was;
}

RenderResult Stage::step(const Source& in, const SampleFrames* recording, std::int32_t most,
                         const RenderOutput* into) {
    PieceDriver& driver = instance->driver();
    const std::int32_t n = automation.piece(at, most);
    automation.send(*processor, at);
    // The layout is read again between pieces: a plug-in may change it inside one.
    if (!driver.prepare(processor->layout(), piece)) return RenderResult::no_memory;
    const long long valid = std::min<long long>(std::max<long long>((in.finished ? in.end : at + n) - at, 0), n);
    Piece p;
    if (valid > 0) {
        // The one channel that feeds every input is read once.
        const std::size_t read = wiring.spread ? 1 : wiring.given;
        for (std::size_t c = 0; c < wiring.given; ++c)
            in_ptrs[c] = c >= read   ? in_ptrs[0]
                         : recording ? recording->read(static_cast<int>(c), at, static_cast<std::size_t>(valid),
                                                       scratch.data() + c * static_cast<std::size_t>(piece))
                                     : in.rows[c] + (at - in.base);
        p.inputs = in_ptrs.data();
        p.inputs_given = wiring.given;
        p.input_frames = static_cast<std::int32_t>(valid);
        // What the stage before gave is had once: the plug-in may have it as
        // it is (and write over it), but for the recording, which is never
        // written, one buffer that feeds several inputs, and a piece it fills
        // only in part (silence goes after the copy).
        p.copy_inputs = recording || wiring.spread || valid < n;
    }
    // Straight into the output saves a copy of each piece, but only when all of
    // it is output there: past the latency left out, nothing held before it, and
    // within the frames given. A tail until silent stays held, to be cut at its
    // last sound; outputs past those given are written into out and dropped.
    const bool straight = into && phase == Phase::main && skip >= 0 && at >= skip && out.have() == 0 &&
                          out.base() + n <= into->out_frames;
    for (std::size_t c = 0; c < out_ptrs.size(); ++c)
        out_ptrs[c] = straight && c < into->outputs_given ? into->outputs[c] + out.base() : out.row(c) + out.have();
    p.outputs = out_ptrs.data();
    p.outputs_given = out_ptrs.size();
    p.frames = n;
    driver.run(*processor, p, at);
    if (processor->failure()) return RenderResult::failed;
    // Many plug-ins say their latency only once running.
    if (skip < 0) skip = std::min<long long>(std::max<long long>(processor->latency(), 0), kMaxLatency);
    if (phase == Phase::tail) {
        // The last frame with sound in it starts the quiet run anew.
        if (const std::int32_t sound = last_sound(out_ptrs.data(), out_ptrs.size(), n))
            silent_since = rendered + sound;
        rendered += n;
    }
    if (straight)
        out.pass(n);
    else
        out.keep(n, std::max<long long>(skip - at, 0));
    at += n;
    return RenderResult::ok;
}

long long Stage::total_through() const {
    // In the tail, the least it may still take: the rest of a quiet run.
    if (phase == Phase::tail)
        return at - rendered + std::max(std::min<long long>(plan.limit, silent_since + plan.quiet), rendered);
    return std::max<long long>(skip, 0) + target;
}

}  // namespace sondrel
