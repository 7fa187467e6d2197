// The render engine over a plug-in format of this test's own: a processor
// with one gain parameter, a declared latency and a tail that rings for a set
// number of frames, which logs every piece it is given. Nothing of VST 2 is on
// this test's include path, so what it shows of latency, automation, MIDI,
// tails, tempo, chains, progress, stopping and allocation belongs to the
// engine itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "native/host/plugin_instance.h"
#include "native/host/render.h"

// Every allocation of this program is counted. (GCC takes the malloc inside
// the replaced operator new for a mismatch with the free in delete.)
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The library's own nothrow allocations (a stable sort's buffer) come here too,
// so that every block the deletes below free was taken by malloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++g_allocations;
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace sondrel {
namespace {

constexpr float kRing = 1e-3f;  // what it rings at, above the silent level
constexpr std::int32_t kPiece = 512;

struct Logged {
    long long start;
    std::int32_t frames;
    std::vector<TimedEvent> events;
    float gain;
    double ppq;
};

// Mono: its input delayed by its latency, times its gain, then kRing for
// `ring` frames after its last sound.
class FakeProcessor : public Processor {
public:
    FakeProcessor(std::int64_t latency, std::int32_t ring) : latency_(latency), ring_(ring) {
        line_.assign(static_cast<std::size_t>(latency), 0.0f);
    }
    bool prepare(double, std::int32_t) override { return true; }
    ChannelLayout layout() const override { return ChannelLayout{1, 1}; }
    std::int64_t latency() override { return latency_; }
    std::int64_t tail() override { return 0; }
    void reset() override {}
    void process(const ProcessCall& c) override {
        if (logging)
            log.push_back({seen_,
                           c.frames,
                           {c.events.events, c.events.events + c.events.count},
                           gain_,
                           c.time ? c.time->ppq : -1.0});
        seen_ += c.frames;
        for (std::int32_t i = 0; i < c.frames; ++i) {
            float y = c.inputs[0][i];
            if (!line_.empty()) std::swap(y, line_[at_++ % line_.size()]);
            y *= gain_;
            if (y != 0.0f) {
                left_ = ring_;
            } else if (left_ > 0) {
                y = kRing;
                --left_;
            }
            c.outputs[0][i] = y;
        }
        if (pause_at_ >= 0 && log.size() == static_cast<std::size_t>(pause_at_))
            std::this_thread::sleep_for(2 * kControlInterval);
    }
    std::int32_t param_count() const override { return 1; }
    ParamInfo param_info(std::int32_t) override { return ParamInfo{"gain", "", 0, 0.0, 1.0}; }
    float get_param(std::int32_t) override { return gain_; }
    void set_param(std::int32_t, float value) override { gain_ = value; }
    std::string param_display(std::int32_t) override { return std::to_string(gain_); }
    Bytes get_state() override { return {}; }
    std::string set_state(const Bytes&) override { return ""; }
    bool queue_event(const TimedEvent&) override { return false; }
    PluginFacts facts() override { return PluginFacts{}; }

    // After this many pieces it takes longer than the control's interval, so the control is asked.
    void pause_after(int pieces) { pause_at_ = pieces; }
    std::vector<Logged> log;
    bool logging = true;

private:
    std::int64_t latency_;
    std::int32_t ring_, left_ = 0;
    std::vector<float> line_;
    std::size_t at_ = 0;
    long long seen_ = 0;
    float gain_ = 1.0f;
    int pause_at_ = -1;
};

struct Fake {
    Fake(std::int64_t latency, std::int32_t ring = 0) {
        auto made = std::make_unique<FakeProcessor>(latency, ring);
        processor = made.get();
        instance = std::make_unique<PluginInstance>(std::move(made), kPiece, std::make_unique<Settings>());
    }
    FakeProcessor* processor;
    std::unique_ptr<PluginInstance> instance;
};

std::vector<float> constant(std::size_t frames, float value) { return std::vector<float>(frames, value); }

// The job's stages through its input, the output with what grew past it.
std::vector<float> render_of(const std::vector<Fake*>& fakes, const std::vector<float>& input, RenderJob job,
                             RenderResult expected = RenderResult::ok) {
    std::vector<PluginInstance*> stages;
    for (Fake* f : fakes) stages.push_back(f->instance.get());
    job.stages = stages.data();
    job.count = stages.size();
    job.input.data = reinterpret_cast<const char*>(input.data());
    job.input.frame_step = sizeof(float);
    job.input.channels = 1;
    job.input.frames = static_cast<long long>(input.size());
    std::vector<float> out(input.size() + static_cast<std::size_t>(job.tail));
    std::vector<std::vector<float>> grown(1);
    float* rows[] = {out.data()};
    RenderOutput output;
    output.outputs = rows;
    output.outputs_given = 1;
    output.out_frames = static_cast<long long>(out.size());
    output.grown = &grown;
    std::size_t stage = 0;
    EXPECT_EQ(render(job, output, &stage), expected);
    out.insert(out.end(), grown[0].begin(), grown[0].end());
    return out;
}

TEST(FakeFormat, TheLatencyIsLeftOutWhenCompensated) {
    std::vector<float> impulse(2000, 0.0f);
    impulse[0] = 1.0f;
    for (bool compensate : {false, true}) {
        Fake fake(100);
        RenderJob job;
        job.compensate = compensate;
        const std::vector<float> out = render_of({&fake}, impulse, job);
        ASSERT_EQ(out.size(), 2000u);
        EXPECT_EQ(out[compensate ? 0 : 100], 1.0f) << compensate;
        EXPECT_EQ(out[compensate ? 100 : 0], 0.0f) << compensate;
        // Compensated, it was given silence for its latency at the end.
        EXPECT_EQ(fake.processor->log.back().start + fake.processor->log.back().frames, compensate ? 2100 : 2000);
    }
}

// What the fake gives for x and silence after it, frame by frame, for `frames` frames.
std::vector<float> fake_output(const std::vector<float>& x, std::size_t latency, std::int32_t ring,
                               std::size_t frames) {
    std::vector<float> y(frames);
    std::int32_t left = 0;
    for (std::size_t j = 0; j < frames; ++j) {
        float v = j >= latency && j - latency < x.size() ? x[j - latency] : 0.0f;
        if (v != 0.0f) {
            left = ring;
        } else if (left > 0) {
            v = kRing;
            --left;
        }
        y[j] = v;
    }
    return y;
}

TEST(FakeFormat, EveryFrameLandsWhereItBelongsThroughLatencyAndTails) {
    // Pieces cut short at the end; latency left out inside the first piece, or past it.
    std::vector<float> input(5 * kPiece + 77);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.05f + static_cast<float>((i * 7919) % 101) / 101.0f;
    constexpr std::int32_t kRingFrames = 150;
    for (std::int64_t latency : {0, 100, kPiece + 188})
        for (bool compensate : {false, true})
            for (bool auto_tail : {false, true})
                for (std::int32_t tail : {0, 300}) {
                    Fake fake(latency, kRingFrames);
                    RenderJob job;
                    job.compensate = compensate;
                    job.auto_tail = auto_tail;
                    job.tail_window = 0.005;
                    job.tail = tail;
                    const std::vector<float> out = render_of({&fake}, input, job);
                    const auto skip = static_cast<std::size_t>(compensate ? latency : 0);
                    std::vector<float> all = fake_output(input, static_cast<std::size_t>(latency), kRingFrames,
                                                         input.size() +
                                                             static_cast<std::size_t>(latency + 2 * kPiece));
                    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(skip));
                    // The main part, then, until silent, up to its last sound.
                    std::size_t length = input.size() + static_cast<std::size_t>(tail);
                    const auto sound = std::find_if(all.rbegin(), all.rend(), [](float v) { return v != 0.0f; });
                    if (auto_tail) length = std::max(length, static_cast<std::size_t>(all.rend() - sound));
                    all.resize(length);
                    EXPECT_EQ(out, all) << latency << " " << compensate << " " << auto_tail << " " << tail;
                }
}

TEST(FakeFormat, AutomationCutsThePiecesAndLandsOnItsFrame) {
    Fake fake(0);
    AutomationSchedule gain;
    const AutomationPoint points[] = {{0, 1.0f}, {700, 1.0f}, {700, 0.25f}};
    ASSERT_TRUE(gain.add_points(0, points, 3));
    const AutomationSchedule* automated[] = {&gain};
    RenderJob job;
    job.automation = automated;
    const std::vector<float> out = render_of({&fake}, constant(2000, 0.5f), job);
    EXPECT_EQ(out[699], 0.5f);
    EXPECT_EQ(out[700], 0.125f);
    const std::vector<Logged>& log = fake.processor->log;
    // Every step while the values may change, cut at the breakpoint, whole pieces after it.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].frames, kAutomationStep);
    const auto at_700 = std::find_if(log.begin(), log.end(), [](const Logged& l) { return l.start == 700; });
    ASSERT_NE(at_700, log.end());
    EXPECT_EQ(at_700->gain, 0.25f);
    EXPECT_EQ((at_700 - 1)->gain, 1.0f);
    EXPECT_EQ(at_700->frames, kPiece);
}

TEST(FakeFormat, EventsReachThePieceThatHoldsThemAtTheirOffset) {
    Fake fake(0);
    TimedEvent events[3] = {};
    const long long frames[] = {600, 10, 5000};  // out of order; the last past the recording
    for (int i = 0; i < 3; ++i) {
        events[i].frame = static_cast<std::int32_t>(frames[i]);
        events[i].size = 3;
        events[i].data[0] = 0x90;
        events[i].data[1] = static_cast<unsigned char>(60 + i);
        events[i].data[2] = 100;
    }
    RenderJob job;
    job.events = events;
    job.event_count = 3;
    render_of({&fake}, constant(2000, 0.0f), job);
    const std::vector<Logged>& log = fake.processor->log;
    ASSERT_EQ(log[0].events.size(), 1u);
    EXPECT_EQ(log[0].events[0].frame, 10);
    EXPECT_EQ(log[0].events[0].data[1], 61);
    ASSERT_EQ(log[1].events.size(), 1u);
    EXPECT_EQ(log[1].start, kPiece);
    EXPECT_EQ(log[1].events[0].frame, 600 - kPiece);
    for (std::size_t k = 2; k < log.size(); ++k) EXPECT_TRUE(log[k].events.empty()) << k;
}

TEST(FakeFormat, ATailUntilSilentEndsWithItsLastSound) {
    Fake fake(100, 1000);
    RenderJob job;
    job.compensate = true;
    job.auto_tail = true;
    job.tail_window = 0.005;
    const std::vector<float> out = render_of({&fake}, constant(1000, 0.5f), job);
    // Its sound, then its ring of 1000 frames after the last of it.
    ASSERT_EQ(out.size(), 2000u);
    EXPECT_EQ(out[999], 0.5f);
    EXPECT_EQ(out[1000], kRing);
    EXPECT_EQ(out.back(), kRing);
}

TEST(FakeFormat, EachPieceIsToldWhereTheSongStands) {
    Fake fake(0);
    Tempo tempo;
    tempo.map = {{0, 90.0}};
    RenderJob job;
    job.tempo = &tempo;
    render_of({&fake}, constant(2000, 0.0f), job);
    const std::vector<Logged>& log = fake.processor->log;
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].ppq, 0.0);
    EXPECT_DOUBLE_EQ(log[1].ppq, kPiece * 90.0 / (60.0 * 44100.0));
}

TEST(FakeFormat, AChainOfTwoIsTwoRendersOneAfterTheOther) {
    std::vector<float> input(3000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 7919) % 101) / 101.0f;
    RenderJob job;
    job.compensate = true;
    Fake a(30), b(70);
    a.processor->set_param(0, 0.5f);
    b.processor->set_param(0, 3.0f);
    const std::vector<float> twice = render_of({&b}, render_of({&a}, input, job), job);
    Fake c(30), d(70);
    c.processor->set_param(0, 0.5f);
    d.processor->set_param(0, 3.0f);
    EXPECT_EQ(render_of({&c, &d}, input, job), twice);
}

TEST(FakeFormat, ProgressCountsFramesThroughTheFirstOrDelivered) {
    RenderControl control;
    RenderJob job;
    job.compensate = true;
    job.control = &control;
    job.progress = RenderProgress::through_first;
    Fake one(100);
    render_of({&one}, constant(2000, 0.5f), job);
    // Through the plug-in: its latency too.
    EXPECT_EQ(control.done, 2100);
    EXPECT_EQ(control.total, 2100);
    job.progress = RenderProgress::delivered;
    Fake two(100), three(50);
    render_of({&two, &three}, constant(2000, 0.5f), job);
    EXPECT_EQ(control.done, 2000);
    EXPECT_EQ(control.total, 2000);
}

TEST(FakeFormat, AStopEndsTheRenderBetweenWholePieces) {
    for (RenderProgress progress : {RenderProgress::through_first, RenderProgress::delivered}) {
        Fake fake(0);
        fake.processor->pause_after(2);
        RenderControl control;
        control.keep_going = [](void*, long long, long long) { return false; };
        RenderJob job;
        job.control = &control;
        job.progress = progress;
        render_of({&fake}, constant(20 * kPiece, 0.5f), job, RenderResult::interrupted);
        const std::vector<Logged>& log = fake.processor->log;
        ASSERT_GE(log.size(), 1u);
        EXPECT_LE(log.size(), 3u);
        for (const Logged& l : log) EXPECT_EQ(l.frames, kPiece);
        EXPECT_EQ(control.done, static_cast<long long>(log.size()) * kPiece);
    }
}

TEST(FakeFormat, ARenderMadeAgainAllocatesNothing) {
    Fake a(30), b(70);
    a.processor->logging = b.processor->logging = false;
    const std::vector<float> input = constant(20 * kPiece, 0.5f);
    AutomationSchedule gain;
    const AutomationPoint points[] = {{0, 1.0f}, {3000, 0.5f}};
    ASSERT_TRUE(gain.add_points(0, points, 2));
    const AutomationSchedule* automated[] = {&gain, nullptr};
    PluginInstance* stages[] = {a.instance.get(), b.instance.get()};
    RenderJob job;
    job.stages = stages;
    job.count = 2;
    job.input.data = reinterpret_cast<const char*>(input.data());
    job.input.frame_step = sizeof(float);
    job.input.channels = 1;
    job.input.frames = static_cast<long long>(input.size());
    job.compensate = true;
    job.automation = automated;
    std::vector<float> out(input.size());
    float* rows[] = {out.data()};
    RenderOutput output;
    output.outputs = rows;
    output.outputs_given = 1;
    output.out_frames = static_cast<long long>(out.size());
    std::size_t stage = 0;
    ASSERT_EQ(render(job, output, &stage), RenderResult::ok);
    const long before = g_allocations.load();
    ASSERT_EQ(render(job, output, &stage), RenderResult::ok);
    EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace sondrel
