#include "native/host/vst_render.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "native/host/isolated_proxy.h"

namespace sondrel {
namespace {

bool loud(const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::fabs(x[i]) < kSilentLevel)) return true;  // NaN counts as sound
    return false;
}

}  // namespace

InputWiring input_wiring(VstInt32 channels, VstInt32 inputs) {
    InputWiring w;
    const auto given = static_cast<std::size_t>(std::max(channels, 0));
    const auto in = static_cast<std::size_t>(vst_channels(inputs));
    w.spread = given == 1 && in > 1;
    w.given = w.spread ? in : std::min(given, in);
    return w;
}

VstInt32 vst_render_piece(const VstInstance& instance) {
    return std::max<VstInt32>(std::min(instance.told_blocksize(), kMaxRenderPiece), 1);
}

RenderResult vst_render(VstInstance& instance, const VstRenderJob& job) {
    // An isolated plug-in's calls each have their own limit, never the render's sum.
    const IsolatedCallsApart apart;
    AEffect* e = instance.effect();
    if (!e || !vst_drivable(e)) return RenderResult::not_drivable;
    if (job.out_frames <= 0) return RenderResult::ok;
    const VstInt32 piece = vst_render_piece(instance);
    const std::size_t nout = job.outputs_given;
    const SampleFrames& input = job.input;
    const auto frames = static_cast<VstInt32>(std::min<long long>(std::max(input.frames, 0LL), INT_MAX));
    const InputWiring wiring = input_wiring(input.channels, e->numInputs);
    const std::size_t read = wiring.spread ? 1 : wiring.given;  // channels read each piece
    BlockDriver& driver = instance.driver();
    // Everything is had before the first call but what a change of channel
    // counts needs, which is had between pieces.
    // cppcheck-suppress variableScope ; the pointers in out_ptrs lead into head for the whole render
    std::vector<float> head, scratch;
    std::vector<const float*> in_ptrs;
    std::vector<float*> out_ptrs;
    try {
        in_ptrs.resize(wiring.given);
        out_ptrs.resize(nout);
        // Pieces that hold frames left out are rendered aside first.
        if (job.compensate) head.resize(nout * static_cast<std::size_t>(piece));
        // A recording not held as float32 is converted a piece at a time.
        if (input.converts()) scratch.resize(read * static_cast<std::size_t>(piece));
    } catch (const std::bad_alloc&) {
        return RenderResult::no_memory;
    }
    const ScheduledEvents scheduled(driver, job.events, job.count, frames);
    if (!scheduled) return RenderResult::no_memory;
    const VstRenderTimeline& timeline = job.timeline;
    AutomationPlayer automation;
    if (!automation.start(timeline.automation, timeline.step)) return RenderResult::no_memory;
    ControlPoll poll(timeline.control);
    // Unknown (-1) until the first piece has run.
    long long skip = job.compensate ? -1 : 0;
    // Counted wide: the last piece may end near the largest frame count.
    for (long long at = 0; skip < 0 || at < skip + job.out_frames;) {
        const long long left = (skip < 0 ? 0 : skip) + job.out_frames - at;
        const VstInt32 n = automation.piece(timeline.start + at,
                                            static_cast<VstInt32>(std::min<long long>(piece, left)));
        automation.send(e, timeline.start + at);
        // The counts are read again between pieces: a plug-in may change them inside one.
        if (!driver.prepare(e, piece)) return RenderResult::no_memory;
        const bool aside = skip < 0 || at < skip;
        const auto valid = static_cast<VstInt32>(std::max<long long>(std::min<long long>(n, frames - at), 0));
        for (std::size_t c = 0; valid > 0 && c < in_ptrs.size(); ++c)
            in_ptrs[c] = c < read ? input.read(static_cast<int>(c), at, static_cast<std::size_t>(valid),
                                               scratch.data() + c * static_cast<std::size_t>(piece))
                                  : in_ptrs[0];
        for (std::size_t c = 0; c < nout; ++c)
            out_ptrs[c] = aside ? head.data() + c * static_cast<std::size_t>(piece) : job.outputs[c] + (at - skip);
        VstPiece p;
        p.inputs = in_ptrs.data();
        p.inputs_given = valid > 0 ? in_ptrs.size() : 0;
        p.input_frames = valid;
        p.outputs = out_ptrs.data();
        p.outputs_given = nout;
        p.frames = n;
        driver.run(e, p, at);
        // Notes sent before this call are consumed by it.
        instance.release_events();
        if (skip < 0) skip = std::min<long long>(std::max<VstInt32>(e->initialDelay, 0), kMaxLatency);
        if (aside) {
            // The part of a piece rendered aside that is past the frames left out.
            const long long from = std::max<long long>(skip - at, 0);
            const long long to = std::min<long long>(n, skip + job.out_frames - at);
            for (std::size_t c = 0; c < nout && from < to; ++c)
                std::memcpy(job.outputs[c] + (at + from - skip), out_ptrs[c] + from,
                            static_cast<std::size_t>(to - from) * sizeof(float));
        }
        at += n;
        if (!poll(timeline.start + at, timeline.start + std::max<long long>(skip, 0) + job.out_frames))
            return RenderResult::interrupted;
    }
    return RenderResult::ok;
}

VstTailPlan vst_tail_plan(VstInstance& instance, long long out_frames, double window) {
    // Until it stays silent for the window, or for the tail the plug-in says
    // it has when that is longer (a delay that knows its longest gap), and for
    // a minute at most.
    const double rate = instance.settings().rate();
    long long limit = std::llround(kMaxTailSeconds * rate);
    limit = std::max<long long>(std::min<long long>(limit, INT_MAX - out_frames), 0);
    long long quiet = std::llround(std::min(window, kMaxTailSeconds) * rate);
    const VstIntPtr told = vst_dispatch(instance.effect(), effGetTailSize);
    if (told > quiet) quiet = std::min<long long>(told, limit);
    VstTailPlan plan;
    plan.quiet = static_cast<VstInt32>(std::max<long long>(quiet, 1));
    plan.limit = static_cast<VstInt32>(limit);
    return plan;
}

VstInt32 vst_last_sound(const float* const * channels, std::size_t count, VstInt32 n) {
    for (VstInt32 i = n; i-- > 0;)
        for (std::size_t c = 0; c < count; ++c)
            if (loud(channels[c] + i, 1)) return i + 1;
    return 0;
}

RenderResult vst_render_tail(VstInstance& instance, std::vector<std::vector<float>>& tail, VstInt32 quiet,
                             VstInt32 limit, const VstRenderTimeline& timeline) {
    const IsolatedCallsApart apart;  // as in vst_render
    AEffect* e = instance.effect();
    if (!e || !vst_drivable(e)) return RenderResult::not_drivable;
    const VstInt32 piece = vst_render_piece(instance);
    BlockDriver& driver = instance.driver();
    std::vector<float*> out_ptrs;
    try {
        out_ptrs.resize(tail.size());
    } catch (const std::bad_alloc&) {
        return RenderResult::no_memory;
    }
    AutomationPlayer automation;
    if (!automation.start(timeline.automation, timeline.step)) return RenderResult::no_memory;
    ControlPoll poll(timeline.control);
    const std::size_t start = tail.empty() ? 0 : tail[0].size();
    long long rendered = 0, silent_since = 0;
    while (rendered < limit && rendered - silent_since < quiet) {
        const long long frame = timeline.start + rendered;
        const VstInt32 n = automation.piece(frame,
                                            static_cast<VstInt32>(std::min<long long>(piece, limit - rendered)));
        automation.send(e, frame);
        const std::size_t at = start + static_cast<std::size_t>(rendered);
        try {
            for (std::vector<float>& channel : tail) channel.resize(at + static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            return RenderResult::no_memory;
        }
        if (!driver.prepare(e, piece)) return RenderResult::no_memory;
        for (std::size_t c = 0; c < tail.size(); ++c) out_ptrs[c] = tail[c].data() + at;
        VstPiece p;
        p.outputs = out_ptrs.data();
        p.outputs_given = out_ptrs.size();
        p.frames = n;
        driver.run(e, p);
        instance.release_events();
        // The last frame with sound in it starts the quiet run anew.
        if (const VstInt32 sound = vst_last_sound(out_ptrs.data(), out_ptrs.size(), n))
            silent_since = rendered + sound;
        rendered += n;
        // The least it may still take: the rest of a quiet run.
        const long long least = std::min<long long>(limit, silent_since + quiet);
        if (!poll(timeline.start + rendered, timeline.start + std::max(least, rendered)))
            return RenderResult::interrupted;
    }
    // Up to the last frame of sound: the silence that ended it is left out.
    for (std::vector<float>& channel : tail) channel.resize(start + static_cast<std::size_t>(silent_since));
    return RenderResult::ok;
}

bool vst_rings(VstInstance& instance, VstInt32 frames, RenderControl* control, bool* stopped) {
    AEffect* e = instance.effect();
    if (!e || !vst_drivable(e)) return false;
    std::vector<std::vector<float>> out;
    try {
        out.resize(static_cast<std::size_t>(vst_channels(e->numOutputs)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    VstRenderTimeline timeline;
    timeline.control = control;
    const RenderResult result = vst_render_tail(instance, out, frames + 1, frames, timeline);
    if (stopped) *stopped = result == RenderResult::interrupted;
    if (result != RenderResult::ok) return false;
    for (const std::vector<float>& channel : out)
        if (loud(channel.data(), channel.size())) return true;
    return false;
}

}  // namespace sondrel
