/*
 * Runs a stage of a render in the host process: the job is sent once as flat bytes, then the stage
 * is advanced span by span through the link. JobClient::begin() sizes the job with job_bytes(),
 * writes it with write_job() and asks for it to be taken; each advance() sends input rows and a
 * JobState and takes back output rows and the state after them; end() closes the job. read_job()
 * rebuilds a job from the bytes, and job_state() and set_job_state() carry a stage's position
 * across. The link's data area serves the job first and the sample rows afterwards, so the job has
 * to be taken before the first span.
 */
#include "native/formats/vst2/isolated_job.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

namespace sondrel {
namespace isolated {
namespace {

// The job's data: this head, then the tempo map, the events (each a record,
// its SysEx bytes after it), the automation curves (each a record, then its
// breakpoints or values); every part padded to 8 bytes.
struct JobHead {
    // Flags travel as 32-bit integers, and pad keeps the 64-bit counts on a multiple of 8 without
    // hidden gaps.
    std::int32_t compensate, auto_tail, has_plan, plan_quiet, plan_limit, step;
    double tail_window;
    std::int32_t numerator, denominator;
    std::int64_t tempo_start;
    std::int32_t recording_frames, pad;
    std::uint64_t tempo_points, events, curves;
};
// The size of this and of the other records below has to stay a multiple of 8: job_bytes() adds it
// unpadded, while Writer pads whatever it puts.
struct WireTempo {
    std::int64_t frame;
    double bpm;
};
struct WireEvent {
    std::int32_t frame;
    std::uint8_t size, data[3];
    std::uint64_t sysex_size;
};
struct WireCurve {
    std::int32_t param, per_frame;
    std::uint64_t count;
};
struct WirePoint {
    std::int64_t frame;
    float value;
    std::int32_t pad;
};

// Rounds up to a multiple of 8: 13 becomes 20 with its low three bits cleared, 16; 16 stays 16.
constexpr std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t(7); }

// Null stands for both no schedule and an empty one, so callers test one thing. job.automation,
// when set, is indexed by stage.
const AutomationSchedule* automation_of(const RenderJob& job, std::size_t k) {
    const AutomationSchedule* a = job.automation ? job.automation[k] : nullptr;
    return a && !a->empty() ? a : nullptr;
}

// Only the first stage hears the render's events.
std::size_t events_of(const RenderJob& job, std::size_t k) { return k == 0 && job.events ? job.event_count : 0; }

// Reads T's at the data, moving on past them (padded); false when they are not all there.
class Reader {
public:
    Reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    template <typename T>
    bool take(T* out, std::size_t count = 1) {
        static_assert(std::is_trivially_copyable_v<T>, "copied as bytes");
        // Compared by division, so a huge count cannot overflow the product and pass.
        if (count > (size_ - at_) / sizeof(T)) return false;
        std::memcpy(out, data_ + at_, count * sizeof(T));
        return skip(count * sizeof(T));
    }
    const unsigned char* here() const { return data_ + at_; }
    bool skip(std::size_t n) {
        if (n > size_ - at_) return false;
        // Clamped because the last part may come without its padding: 13 bytes at the end of the
        // data would move on by 16. at_ thus stays within size_, and size_ - at_ cannot wrap.
        at_ = std::min(size_, at_ + padded(n));
        return true;
    }

private:
    const unsigned char* data_;
    std::size_t size_, at_ = 0;
};

// Has no bound of its own: the room has to be job_bytes() of the same job and stage, which adds up
// the same parts with the same padding.
class Writer {
public:
    explicit Writer(unsigned char* data) : data_(data) {}
    void put(const void* bytes, std::size_t n) {
        if (n) std::memcpy(data_ + at_, bytes, n);
        // The padding is zeroed so that no bytes left in the area from earlier calls go along.
        std::memset(data_ + at_ + n, 0, padded(n) - n);
        at_ += padded(n);
    }
    template <typename T>
    void put(const T& value) {
        put(&value, sizeof value);
    }

private:
    unsigned char* data_;
    std::size_t at_ = 0;
};

// The parent's side: a proxy's jobs, one render's at a time.
class JobClient final : public SpanRunner {
public:
    explicit JobClient(JobCalls& calls) : calls_(calls) {}

    bool begin(const Stage& stage, const RenderJob& job, std::size_t k) override;
    long long span() const override { return span_; }
    RenderResult advance(Stage& stage, const Source& in, const SampleFrames* recording, long long budget,
                         Watch* watch) override;
    void end() override;

private:
    // The header's progress, handed to the render's watch as the pieces go.
    class Progress final : public JobCalls::Tick {
    public:
        Progress(Link& link, Watch* watch) : link_(link), watch_(watch) {}
        bool tick() override {
            const Header* h = link_.header();
            // The acquire comes first so that the total and ready counts read after it are at
            // least as new as what was published with this done count.
            const long long done = h->job_done.load(std::memory_order_acquire);
            // Only a changed count reaches the watch. seen_ starts at -1, so a count of 0 is
            // reported once too.
            if (!watch_ || done == seen_) return true;
            seen_ = done;
            return watch_->piece(done, h->job_total.load(std::memory_order_relaxed),
                                 h->job_ready.load(std::memory_order_relaxed));
        }

    private:
        Link& link_;
        Watch* watch_;
        long long seen_ = -1;
    };

    JobCalls& calls_;
    // The most frames one advance() may cover, a whole number of the stage's pieces.
    long long span_ = 0;
    std::size_t rows_in_ = 0, rows_out_ = 0;
    bool auto_tail_ = false;
    // True from the host process taking the job until end(); without it advance() answers
    // no_memory and end() does nothing.
    bool begun_ = false;
};

bool JobClient::begin(const Stage& stage, const RenderJob& job, std::size_t k) {
    // Cleared first, so a begin() that is refused at any point below leaves no job to advance or
    // end.
    begun_ = false;
    const std::size_t bytes = job_bytes(job, k);
    Link& link = calls_.link();
    // A job too large (long curves of a value a frame) goes piece by piece.
    if (bytes == 0 || bytes > kMaxJobData || !link.header() || !link.reserve(bytes)) return false;
    // A spread input crosses as one row, however many inputs the plug-in has.
    rows_in_ = stage.wiring.spread ? 1 : stage.wiring.given;
    rows_out_ = static_cast<std::size_t>(stage.processor->layout().outputs);
    const auto piece = static_cast<std::size_t>(stage.piece);
    const std::size_t rows = std::max<std::size_t>(rows_in_ + rows_out_, 1);
    // Whole pieces of every row, in and out, in the job's area.
    const std::size_t frames = kJobArea / (sizeof(float) * rows) / piece * piece;
    if (frames < piece) return false;
    span_ = static_cast<long long>(frames);
    auto_tail_ = job.auto_tail;
    write_job(job, k, link.data());
    Request& r = link.header()->request;
    r = Request{};
    r.call = static_cast<std::uint32_t>(Call::JobBegin);
    r.size = bytes;
    r.budget = span_;
    r.rows_in = static_cast<VstInt32>(rows_in_);
    bool stopped = false;
    // The host process takes room for its spans first: the area grows only
    // for a job it can run (its memory limit may be too small for one).
    if (!calls_.exchange(nullptr, &stopped) || calls_.reply().result != 1) return false;
    // Set before the area grows, because end() returns at once without it and the host process
    // would keep a job nobody advances.
    begun_ = true;
    if (link.reserve(rows * frames * sizeof(float))) return true;
    end();
    return false;
}

RenderResult JobClient::advance(Stage& s, const Source& in, const SampleFrames* recording, long long budget,
                                Watch* watch) {
    Link& link = calls_.link();
    // The area was reserved for span_ frames a row, so a larger budget would run past it.
    budget = std::min(budget, span_);
    if (!begun_) return RenderResult::no_memory;
    // Its process failed since (and its link closed): the render reports it.
    if (!link.header()) return RenderResult::failed;
    // No room for more of its output until the next stage takes some.
    if (budget <= 0) return RenderResult::ok;
    // Rows lie budget frames apart, not span_, in both directions; the host process learns the
    // distance from the request's budget.
    const auto stride = static_cast<std::size_t>(budget);
    // The input from the stage's frame on, as far as it is there and the span may take.
    const long long avail = std::max<long long>(std::min(in.end, s.at + budget) - s.at, 0);
    for (std::size_t c = 0; c < rows_in_ && avail > 0; ++c) {
        float* row = link.samples(c * stride * sizeof(float));
        const float* from = recording
                                ? recording->read(static_cast<int>(c), s.at, static_cast<std::size_t>(avail), row)
                                : in.rows[c] + (s.at - in.base);
        // read() is given row as a place to put the samples but may answer with another address;
        // only then is a copy needed.
        if (from != row) std::memcpy(row, from, static_cast<std::size_t>(avail) * sizeof(float));
    }
    // Taken before the exchange, as the measure the answer is checked against: with out_end at
    // 5000 and 300 frames answered, the state after has to say 5300.
    const JobState before = job_state(s, s.out.end());
    Request& r = link.header()->request;
    r = Request{};
    r.call = static_cast<std::uint32_t>(Call::JobSpan);
    r.state = before;
    r.budget = budget;
    // The true end of the input, which may lie beyond the frames sent with this span.
    r.in_end = in.end;
    r.finished = in.finished ? 1 : 0;
    r.rows_in = static_cast<VstInt32>(rows_in_);
    r.size = rows_in_ * stride * sizeof(float);
    Progress progress(link, watch);
    bool stopped = false;
    if (!calls_.exchange(&progress, &stopped)) return RenderResult::failed;
    const Reply& answer = calls_.reply();
    const JobState& after = answer.state;
    // An answer this side could not take as a stage's is the host process's fault.
    std::string wrong;
    if (answer.result == static_cast<std::int64_t>(SpanResult::not_begun))
        wrong = "it knows of no job";
    else if (answer.frames < 0 || answer.frames > budget)
        wrong = "it answers " + std::to_string(answer.frames) + " frames to a span of " + std::to_string(budget);
    else if (after.at < before.at || after.at - before.at > budget)
        wrong = "its stage went from frame " + std::to_string(before.at) + " to " + std::to_string(after.at);
    else if (after.out_end != before.out_end + answer.frames)
        wrong = "its output rows do not follow on from the stage's";
    else if (after.piece != before.piece || after.given != before.given || after.spread != before.spread)
        wrong = "its stage's pieces or inputs changed";
    // Comes after the other checks because it changes the stage; a refused answer leaves the stage
    // as it was.
    if (wrong.empty() && !set_job_state(s, after)) wrong = "its stage is in an unknown phase";
    if (!wrong.empty()) {
        calls_.broke(wrong);
        return RenderResult::failed;
    }
    const auto n = static_cast<std::size_t>(answer.frames);
    // Appended after the frames the stage already has. The check on answer.frames bounds the copy
    // by the budget, so the caller's budget must not exceed the room left in s.out.
    for (std::size_t j = 0; j < rows_out_ && j < s.out.rows(); ++j)
        std::memcpy(s.out.row(j) + s.out.have(), link.samples(j * stride * sizeof(float)), n * sizeof(float));
    s.out.keep(static_cast<VstInt32>(n), 0);
    const auto was = static_cast<Phase>(before.phase);
    // Compared with the phase before the span, so this happens once, on leaving the main phase. A
    // single span may go from main to done and pass through both this and the next step.
    if (was == Phase::main && s.phase != Phase::main && auto_tail_) {
        // Room for a window of silence held back, as the stage there made itself.
        if (!s.out.widen(s.out.room() + static_cast<std::size_t>(s.plan.quiet))) return RenderResult::no_memory;
        // Widening may move the rows, so the pointers to them are taken again.
        for (std::size_t c = 0; c < s.out.rows(); ++c) s.held_rows[c] = s.out.row(c);
    }
    if (was != Phase::done && s.phase == Phase::done) {
        // What it held back after its last sound is not handed on.
        if (auto_tail_) s.out.cut(s.tail_from + s.silent_since);
        s.out.finished = true;
    }
    // Looked at only now, so frames rendered before memory ran out are kept in the stage.
    if (answer.result == static_cast<std::int64_t>(SpanResult::no_memory)) return RenderResult::no_memory;
    // An interrupted span has its frames and state taken over like any other.
    return stopped ? RenderResult::interrupted : RenderResult::ok;
}

void JobClient::end() {
    if (!begun_) return;
    // Cleared before the exchange, so a second end() sends nothing, however this one goes.
    begun_ = false;
    // A process that failed has nothing to end.
    if (!calls_.link().header()) return;
    Request& r = calls_.link().header()->request;
    r = Request{};
    r.call = static_cast<std::uint32_t>(Call::JobEnd);
    bool stopped = false;
    // The outcome is ignored: the job counts as ended on this side either way.
    calls_.exchange(nullptr, &stopped);
}

}  // namespace

std::size_t job_bytes(const RenderJob& job, std::size_t k) {
    // A job without a tempo cannot be written, as write_job() reads it unchecked; 0 makes begin()
    // refuse it.
    if (!job.tempo) return 0;
    std::size_t n = padded(sizeof(JobHead)) + job.tempo->map.size() * sizeof(WireTempo);
    for (std::size_t i = 0; i < events_of(job, k); ++i)
        n += sizeof(WireEvent) + padded(job.events[i].size == 0 ? job.events[i].sysex_size : 0);
    // Five values of a curve with one per frame take 16 + padded(20) = 40 bytes; five breakpoints
    // of 16 bytes take 96.
    if (const AutomationSchedule* a = automation_of(job, k))
        for (std::size_t i = 0; i < a->size(); ++i)
            n += sizeof(WireCurve) + padded(a->count(i) * (a->per_frame(i) ? sizeof(float) : sizeof(WirePoint)));
    return n;
}

// Has to put the same parts in the same order as read_job() takes them, and of the same sizes as
// job_bytes() counts.
void write_job(const RenderJob& job, std::size_t k, unsigned char* data) {
    const AutomationSchedule* a = automation_of(job, k);
    JobHead head{};
    head.compensate = job.compensate;
    head.auto_tail = job.auto_tail;
    head.has_plan = job.plan != nullptr;
    head.plan_quiet = job.plan ? job.plan->quiet : 0;
    head.plan_limit = job.plan ? job.plan->limit : 0;
    head.step = job.step;
    head.tail_window = job.tail_window;
    head.numerator = job.tempo->signature.numerator;
    head.denominator = job.tempo->signature.denominator;
    head.tempo_start = job.tempo->start;
    // Held to what 32 bits carry: a negative length becomes 0, and 3,000,000,000 frames become
    // 2,147,483,647.
    head.recording_frames = static_cast<std::int32_t>(
        std::min<long long>(std::max(job.input.frames, 0LL), INT32_MAX));
    head.tempo_points = job.tempo->map.size();
    head.events = events_of(job, k);
    head.curves = a ? a->size() : 0;
    Writer w(data);
    w.put(head);
    for (const TempoPoint& p : job.tempo->map) w.put(WireTempo{p.frame, p.bpm});
    for (std::size_t i = 0; i < head.events; ++i) {
        const TimedEvent& e = job.events[i];
        // Only an event of size 0 carries SysEx bytes; for a short one, sysex_size is not looked
        // at.
        const std::size_t sysex = e.size == 0 ? e.sysex_size : 0;
        w.put(WireEvent{e.frame, e.size, {e.data[0], e.data[1], e.data[2]}, sysex});
        w.put(e.sysex, sysex);
    }
    for (std::size_t i = 0; i < head.curves; ++i) {
        w.put(WireCurve{a->param(i), a->per_frame(i), a->count(i)});
        if (a->per_frame(i)) {
            w.put(a->frames(i), a->count(i) * sizeof(float));
            continue;
        }
        for (std::size_t j = 0; j < a->count(i); ++j)
            w.put(WirePoint{a->points(i)[j].frame, a->points(i)[j].value, 0});
    }
}

// On false, *out may be partly filled and is not to be used.
bool read_job(const unsigned char* data, std::size_t size, ReadJob* out) {
    Reader r(data, size);
    JobHead head{};
    if (!r.take(&head)) return false;
    try {
        out->has_plan = head.has_plan != 0;
        out->plan.quiet = head.plan_quiet;
        out->plan.limit = head.plan_limit;
        out->job = RenderJob{};
        out->job.compensate = head.compensate != 0;
        out->job.auto_tail = head.auto_tail != 0;
        out->job.tail_window = head.tail_window;
        // Points into *out itself, so a copy of the ReadJob would still refer to the plan of the
        // first.
        out->job.plan = out->has_plan ? &out->plan : nullptr;
        out->job.step = std::clamp<VstInt32>(head.step, 1, kMaxAutomationStep);
        out->recording_frames = std::max(head.recording_frames, 0);
        out->tempo.signature = TimeSignature{head.numerator, head.denominator};
        out->tempo.start = head.tempo_start;
        out->tempo.map.clear();
        for (std::uint64_t i = 0; i < head.tempo_points; ++i) {
            WireTempo p{};
            // The list grows only as records are found, so a count larger than the data ends here
            // at the first one missing.
            if (!r.take(&p)) return false;
            out->tempo.map.push_back(TempoPoint{p.frame, p.bpm});
        }
        // The SysEx bytes are read into one store first, then pointed at.
        out->events.clear();
        // Events note their offset in the store, not an address, because the store may move each
        // time bytes are added.
        out->sysex_bytes.clear();
        std::vector<std::size_t> sysex_at;
        for (std::uint64_t i = 0; i < head.events; ++i) {
            WireEvent e{};
            if (!r.take(&e) || e.sysex_size > kMaxSysexBytes) return false;
            TimedEvent t;
            t.frame = e.frame;
            t.size = e.size;
            std::memcpy(t.data, e.data, sizeof t.data);
            t.sysex_size = static_cast<std::size_t>(e.sysex_size);
            sysex_at.push_back(out->sysex_bytes.size());
            const unsigned char* bytes = r.here();
            if (!r.skip(t.sysex_size)) return false;
            out->sysex_bytes.insert(out->sysex_bytes.end(), bytes, bytes + t.sysex_size);
            out->events.push_back(t);
        }
        // Safe to point only now that the store has its final size; adding to it later would leave
        // these pointers dangling.
        for (std::size_t i = 0; i < out->events.size(); ++i)
            out->events[i].sysex = out->events[i].sysex_size ? out->sysex_bytes.data() + sysex_at[i] : nullptr;
        out->automation.clear();
        std::vector<AutomationPoint> points;
        for (std::uint64_t i = 0; i < head.curves; ++i) {
            WireCurve c{};
            if (!r.take(&c) || c.count == 0) return false;
            if (c.per_frame) {
                // cppcheck-suppress invalidPointerCast ; floats written there by write_job, 8-byte aligned
                const auto* values = reinterpret_cast<const float*>(r.here());
                // The count is checked before it is multiplied, and skip() confirms that the
                // values are there before add_frames() reads them.
                if (c.count > size / sizeof(float) || !r.skip(c.count * sizeof(float)) ||
                    !out->automation.add_frames(c.param, values, c.count))
                    return false;
                continue;
            }
            points.resize(c.count);
            for (std::uint64_t j = 0; j < c.count; ++j) {
                WirePoint p{};
                if (!r.take(&p)) return false;
                points[j] = AutomationPoint{p.frame, p.value};
            }
            if (!out->automation.add_points(c.param, points.data(), points.size())) return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// out_end is passed in rather than read from the stage, so the caller decides which output rows it
// refers to.
JobState job_state(const Stage& s, long long out_end) {
    JobState j{};
    j.at = s.at;
    j.skip = s.skip;
    j.extra = s.extra;
    j.target = s.target;
    j.rendered = s.rendered;
    j.silent_since = s.silent_since;
    j.tail_from = s.tail_from;
    j.out_end = out_end;
    j.phase = static_cast<std::int32_t>(s.phase);
    j.piece = s.piece;
    j.quiet = s.plan.quiet;
    j.limit = s.plan.limit;
    j.given = static_cast<std::int32_t>(s.wiring.given);
    j.spread = s.wiring.spread;
    return j;
}

bool set_job_state(Stage& s, const JobState& j) {
    // Everything is checked before the first assignment, so false leaves the stage unchanged. The
    // range test relies on main being the first Phase and done the last.
    if (j.phase < static_cast<std::int32_t>(Phase::main) || j.phase > static_cast<std::int32_t>(Phase::done) ||
        j.piece < 1 || j.given < 0)
        return false;
    s.at = j.at;
    s.skip = j.skip;
    s.extra = j.extra;
    s.target = j.target;
    s.rendered = j.rendered;
    s.silent_since = j.silent_since;
    s.tail_from = j.tail_from;
    s.phase = static_cast<Phase>(j.phase);
    s.piece = j.piece;
    s.plan.quiet = j.quiet;
    s.plan.limit = j.limit;
    s.wiring.given = static_cast<std::size_t>(j.given);
    s.wiring.spread = j.spread != 0;
    // out_end is not applied, as the stage's output rows are not touched here; advance() checks it
    // and appends the frames itself.
    return true;
}

// Null when there is no memory for it. The client keeps a reference to calls, which therefore has
// to outlive it.
std::unique_ptr<SpanRunner> job_client(JobCalls& calls) {
    return std::unique_ptr<SpanRunner>(new (std::nothrow) JobClient(calls));
}

}  // namespace isolated
}  // namespace sondrel
