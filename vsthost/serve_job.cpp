/*
 * Runs a render's job against the loaded plug-in, span by span, with samples, state and progress
 * passed through the shared link. loaded() must have supplied the plug-in before begin(), which
 * decodes the job from the link and prepares the stage; begun_ then admits span() until end()
 * clears it. The instance driving the plug-in sees only a shim record, so its calls first signal
 * the parent through the link's header and afterwards refresh the shim from the real record.
 */
#include "serve_job.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace sondrel {

using isolated::SpanResult;

// The plug-in as the job's stage drives it: every entry beats the header
// before it calls the plug-in's own, so the parent times each call of a span
// by that call's limit, and the plug-in's record is mirrored after it.
struct ServedJob::Beating {
    AEffect shim{};
    AEffect* real = nullptr;
    isolated::Link* link = nullptr;

    // The frame count is stored before the release increment, so a reader that acquires the new
    // beat also sees the count belonging to it. Negative counts become 0, since -1 cast to
    // unsigned would read as 4294967295 frames.
    void beat(VstInt32 frames) const {
        isolated::Header* h = link->header();
        h->job_calling.store(static_cast<std::uint32_t>(std::max(frames, 0)), std::memory_order_relaxed);
        h->job_beat.fetch_add(1, std::memory_order_release);
    }
    void mirror();
};

namespace {

// Valid only for the shim, whose resvd1 mirror() points back at its Beating; the plug-in's own
// record holds no such pointer.
ServedJob::Beating* beating(AEffect* e) { return reinterpret_cast<ServedJob::Beating*>(e->resvd1); }

// Beats with 0 frames because no audio is processed. The real record is passed on, not the shim,
// and mirrored afterwards because the call may have changed its counts, flags or delay.
VstIntPtr VSTCALLBACK beating_dispatcher(AEffect* e, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                         float opt) {
    ServedJob::Beating* b = beating(e);
    b->beat(0);
    const VstIntPtr result = b->real->dispatcher(b->real, opcode, index, value, ptr, opt);
    b->mirror();
    return result;
}
void VSTCALLBACK beating_set_parameter(AEffect* e, VstInt32 index, float value) {
    ServedJob::Beating* b = beating(e);
    b->beat(0);
    b->real->setParameter(b->real, index, value);
    b->mirror();
}
float VSTCALLBACK beating_get_parameter(AEffect* e, VstInt32 index) {
    ServedJob::Beating* b = beating(e);
    b->beat(0);
    const float value = b->real->getParameter(b->real, index);
    b->mirror();
    return value;
}
void VSTCALLBACK beating_process(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
    ServedJob::Beating* b = beating(e);
    b->beat(frames);
    b->real->process(b->real, inputs, outputs, frames);
    b->mirror();
}
void VSTCALLBACK beating_replacing(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
    ServedJob::Beating* b = beating(e);
    b->beat(frames);
    b->real->processReplacing(b->real, inputs, outputs, frames);
    b->mirror();
}

}  // namespace

void ServedJob::Beating::mirror() {
    // Field by field: a plug-in's own record may be shorter than the whole struct.
    const AEffect& e = *real;
    shim.magic = e.magic;
    shim.numPrograms = e.numPrograms;
    shim.numParams = e.numParams;
    shim.numInputs = e.numInputs;
    shim.numOutputs = e.numOutputs;
    shim.flags = e.flags;
    shim.initialDelay = e.initialDelay;
    shim.ioRatio = e.ioRatio;
    shim.uniqueID = e.uniqueID;
    shim.version = e.version;
    shim.dispatcher = beating_dispatcher;
    // An entry the plug-in lacks stays null here too, so a caller testing the shim gets the
    // plug-in's own answer and no wrapper calls through a null pointer.
    shim.setParameter = e.setParameter ? beating_set_parameter : nullptr;
    shim.getParameter = e.getParameter ? beating_get_parameter : nullptr;
    shim.process = e.process ? beating_process : nullptr;
    shim.processReplacing = e.processReplacing ? beating_replacing : nullptr;
    shim.resvd1 = reinterpret_cast<VstIntPtr>(this);
}

// answered_ keeps the raw address, so settings() still works after begin() moves settings_ into
// the instance.
ServedJob::ServedJob() : settings_(new VstSettings), answered_(settings_.get()) {}

// Defined here because unique_ptr needs Beating complete to delete it.
ServedJob::~ServedJob() = default;

void ServedJob::loaded(AEffect* effect, VstInt32 told) {
    effect_ = effect;
    told_ = told;
}

void ServedJob::begin(isolated::Link& link, const isolated::Request& r, isolated::Reply& reply) {
    // Set first, so each early return below leaves the job refused and span() shut.
    reply.result = 0;
    begun_ = false;
    if (!effect_ || r.size > link.capacity() || r.budget <= 0 || r.rows_in < 0) return;
    try {
        if (!beating_) beating_ = std::make_unique<Beating>();
        beating_->real = effect_;
        beating_->link = &link;
        // Must precede making the instance, which is handed the shim: before the first mirror its
        // fields are all zero.
        beating_->mirror();
        // Its processor drives the plug-in through the shim.
        if (!instance_) instance_ = vst2_instance(&beating_->shim, told_, std::move(settings_)).release();
        if (!instance_ || !isolated::read_job(link.data(), static_cast<std::size_t>(r.size), &job_)) return;
        const ChannelLayout layout = instance_->processor()->layout();
        const auto nin = static_cast<std::size_t>(layout.inputs);
        const auto nout = static_cast<std::size_t>(layout.outputs);
        rows_in_ = static_cast<std::size_t>(r.rows_in);
        span_ = r.budget;
        if (rows_in_ > nin) return;
        stage_.start(instance_, job_.job.compensate, 0, nullptr);
        // Points into job_, which therefore has to stay unchanged while the stage runs.
        stage_.schedule = job_.automation.empty() ? nullptr : &job_.automation;
        if (!stage_.automation.start(stage_.schedule, job_.job.step)) return;
        // Room for the largest span agreed here; span() refuses a bigger budget.
        if (!stage_.out.make(nout, static_cast<std::size_t>(span_))) return;
        stage_.in_ptrs.resize(nin);
        stage_.out_ptrs.resize(nout);
        stage_.held_rows.assign(nout, nullptr);
        rows_.assign(rows_in_, nullptr);
        // The events and the transport, as the render there gives them to an in-process plug-in.
        PieceDriver& driver = instance_->driver();
        if (!driver.schedule(job_.events.data(), job_.events.size(), job_.recording_frames) ||
            !instance_->processor()->prepare_events(driver.scheduled()))
            return;
        if (!instance_->play(job_.tempo)) return;
    } catch (const std::bad_alloc&) {
        return;
    }
    // Its spans are long: waits between them need no long spins.
    link.steady_spins = false;
    begun_ = true;
    reply.result = 1;
}

void ServedJob::span(isolated::Link& link, const isolated::Request& r, isolated::Reply& reply) {
    // Also the answer to a request whose sizes do not fit the job. set_job_state comes last in the
    // test, so the stage is untouched unless the other checks pass.
    reply.result = static_cast<std::int64_t>(SpanResult::not_begun);
    const std::size_t rows = rows_in_ + stage_.out.rows();
    if (!begun_ || r.budget <= 0 || r.budget > span_ || r.rows_in != static_cast<VstInt32>(rows_in_) ||
        rows * static_cast<std::size_t>(r.budget) > link.capacity() / sizeof(float) || r.state.given < 0 ||
        static_cast<std::size_t>(r.state.given) > stage_.in_ptrs.size() ||
        !isolated::set_job_state(stage_, r.state))
        return;
    // Bytes per row: with a budget of 512 frames, rows start at 0, 2048, 4096 and so on.
    const auto stride = static_cast<std::size_t>(r.budget) * sizeof(float);
    for (std::size_t c = 0; c < rows_in_; ++c) rows_[c] = link.samples(c * stride);
    stage_.out.restart(r.state.out_end);
    const Source in{rows_.data(), r.state.at, r.in_end, r.finished != 0};
    const long long from = stage_.at;
    SpanResult result = SpanResult::ok;
    isolated::Header* h = link.header();
    // As a render's rounds run a stage alone: settled, then a piece while it can run.
    for (;;) {
        beating_->beat(0);
        bool enough = true;
        stage_.settle(in, job_.job, &enough);
        if (!enough) {
            result = SpanResult::no_memory;
            break;
        }
        const std::int32_t n = stage_.runnable(in);
        // A piece that would overrun the budget is left whole. With a budget of 1024 and 768
        // frames done, a piece of 256 runs but one of 512 ends the span.
        if (n == 0 || stage_.at + n - from > r.budget) break;
        if (stage_.step(in, nullptr, n) != RenderResult::ok) {
            result = SpanResult::no_memory;
            break;
        }
        h->job_total.store(stage_.total_through(), std::memory_order_relaxed);
        h->job_ready.store(stage_.ready(), std::memory_order_relaxed);
        // Released last, so a reader that acquires job_done also sees the total and ready counts
        // stored before it.
        h->job_done.store(stage_.at, std::memory_order_release);
        // Stopped between pieces: the plug-in as the last whole one left it.
        if (h->job_stop.load(std::memory_order_acquire)) break;
    }
    const auto n = static_cast<std::size_t>(stage_.out.have());
    // Output rows start at offset 0, over the input rows, so this copy has to wait until the loop
    // has finished reading them.
    for (std::size_t j = 0; j < stage_.out.rows(); ++j)
        std::memcpy(link.samples(j * stride), stage_.out.row(j), n * sizeof(float));
    reply.state = isolated::job_state(stage_, stage_.out.end());
    reply.frames = static_cast<std::int64_t>(n);
    reply.result = static_cast<std::int64_t>(result);
}

void ServedJob::end(isolated::Link& link) {
    // Restored even when no job is begun, since a begin() refused after an earlier job leaves it
    // false.
    link.steady_spins = true;
    if (!begun_) return;
    begun_ = false;
    instance_->stop_playing();
    instance_->driver().forget_events();
}

}  // namespace sondrel
