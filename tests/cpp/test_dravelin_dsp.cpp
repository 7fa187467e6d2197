// Dravelin's signal path, heard through both process entries: carrier shapes,
// depth, LFO routing, retrigger, phase keeping and sample-rate handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <random>
#include <string>

#include "dravelin_host.h"

using namespace dravelin_test;

namespace {

using dravelin::kExpDown, dravelin::kExpUp, dravelin::kSawDown, dravelin::kSawUp, dravelin::kSine,
    dravelin::kSquare, dravelin::kTri;
constexpr float kTwentyHz = 1.0f;  // LFO frequency parameter for 20 Hz

Stereo noise(std::size_t frames, float amplitude, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    Stereo s(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        s.left[i] = dist(gen);
        s.right[i] = dist(gen);
    }
    return s;
}

// Phase of each frame of an oscillator from -1 with one float step: walked in
// double precision (exact to far below a float's precision) and rounded to float,
// or walked frame by frame in float, as the depth LFO is.
template <typename Real>
std::vector<float> walkedPhases(std::size_t frames, float step) {
    std::vector<float> out(frames);
    Real phase = -1;
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(phase);
        phase += step;
        if (phase > 1) phase -= 2;
    }
    return out;
}

std::vector<float> phases(std::size_t frames, float step) { return walkedPhases<double>(frames, step); }
std::vector<float> floatPhases(std::size_t frames, float step) { return walkedPhases<float>(frames, step); }

// Distance of two phases on the cycle.
double cycleDistance(double a, double b) {
    const double d = std::fabs(a - b);
    return std::min(d, 2.0 - d);
}

// Block lengths from 1 to 1023 frames, in an order without a pattern.
std::size_t oddBlock(std::size_t block) { return (block * 397 + 61) % 1023 + 1; }

// With a SAW UP carrier at full depth and an input of ones, the output is the
// carrier phase itself: y = 0 * 1 + 1 * x.
std::vector<float> carrierPhases(Instance& fx, std::size_t frames) { return fx.leftOfConstant(frames, 1.0f); }

void expectSteps(const std::vector<float>& phase, float step, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        float diff = phase[i + 1] - phase[i];
        if (diff < 0) diff += 2.0f;
        EXPECT_NEAR(diff, step, 1e-6f) << "frame " << i;
    }
}

class BothEntries : public ::testing::TestWithParam<bool> {
protected:
    // Output of the entry under test; the accumulating one adds onto prior values.
    Stereo run(Instance& fx, const Stereo& in, Stereo* prior = nullptr) {
        if (!GetParam()) return fx.processReplacing(in);
        Stereo base = noise(in.left.size(), 0.5f, 99);
        Stereo out = fx.process(in, base);
        for (std::size_t i = 0; i < out.left.size(); ++i) {
            out.left[i] -= base.left[i];
            out.right[i] -= base.right[i];
        }
        if (prior) *prior = base;
        return out;
    }
};

TEST_P(BothEntries, DefaultProgramMultipliesByTheTwoParabolaSine) {
    Instance fx;
    const std::size_t frames = 3000;
    Stereo in = noise(frames, 0.9f);
    Stereo out(frames);
    // Three blocks of uneven length: the phase carries over from block to block.
    std::size_t at = 0;
    for (std::size_t len : {1000u, 511u, 1489u}) {
        Stereo part({in.left.begin() + at, in.left.begin() + at + len},
                    {in.right.begin() + at, in.right.begin() + at + len});
        Stereo got = run(fx, part);
        std::copy(got.left.begin(), got.left.end(), out.left.begin() + at);
        std::copy(got.right.begin(), got.right.end(), out.right.begin() + at);
        at += len;
    }
    EXPECT_EQ(out.left[0], 0.0f);
    EXPECT_EQ(out.right[0], 0.0f);
    for (std::size_t n = 0; n < frames; ++n) {
        const double phase = std::fmod(n * 1000.0 / 22050.0, 2.0) - 1.0;
        const double carrier = twoParabolaSine(phase);
        ASSERT_NEAR(out.left[n], in.left[n] * carrier, 2e-4) << "frame " << n;
        ASSERT_NEAR(out.right[n], in.right[n] * carrier, 2e-4) << "frame " << n;
    }
}

TEST_P(BothEntries, DepthZeroPassesTheInput) {
    Instance fx;
    fx.set(1, 0.0f);
    const Stereo in = noise(700, 1.0f);
    Stereo prior;
    const Stereo out = run(fx, in, &prior);
    if (!GetParam()) {
        EXPECT_EQ(out.left, in.left);
        EXPECT_EQ(out.right, in.right);
    } else {
        const Stereo sum = fx.process(in, prior);
        for (std::size_t i = 0; i < in.left.size(); ++i) {
            ASSERT_EQ(sum.left[i], prior.left[i] + in.left[i]);
            ASSERT_EQ(sum.right[i], prior.right[i] + in.right[i]);
        }
    }
}

TEST_P(BothEntries, SquareCarrierInvertsWhileThePhaseIsAboveZero) {
    Instance fx;
    fx.set(2, shapeValue(kSquare));
    const std::size_t frames = 600;
    const Stereo in = noise(frames, 0.9f);
    const Stereo out = run(fx, in);
    const std::vector<float> phase = phases(frames, static_cast<float>(1000.0 / 22050.0));
    for (std::size_t i = 0; i < frames; ++i) {
        const float sign = phase[i] <= 0.0f ? 1.0f : -1.0f;
        ASSERT_NEAR(out.left[i], sign * in.left[i], 1e-6f) << "frame " << i;
        ASSERT_NEAR(out.right[i], sign * in.right[i], 1e-6f) << "frame " << i;
    }
}

TEST_P(BothEntries, ShapeBeyondTheBandsLeavesTheDryPart) {
    Instance fx;
    fx.set(2, 1.1f);
    fx.set(1, 0.25f);
    const Stereo in = noise(300, 1.0f);
    const Stereo out = run(fx, in);
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        ASSERT_NEAR(out.left[i], 0.75f * in.left[i], 1e-6f);
        ASSERT_NEAR(out.right[i], 0.75f * in.right[i], 1e-6f);
    }
}

INSTANTIATE_TEST_SUITE_P(Dravelin, BothEntries, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "process" : "processReplacing"; });

// The carrier shapes over a phase x, as plain formulas.
double carrierShape(int shape, double x) {
    switch (shape) {
    case kSine: return twoParabolaSine(x);
    case kTri: return x <= -0.5 ? 2 * (x + 1) : (x < 0.5 ? 2 - 2 * (x + 1) : 2 * (x + 1) - 4);
    case kSquare: return x <= 0 ? 1 : -1;
    case kSawUp: return x;
    case kSawDown: return -x;
    case kExpUp: return 1 - 2 * x * x;
    case kExpDown: return 2 * x * x - 1;
    default: return 0;
    }
}

struct ShapeCase {
    int shape;
    float frequency;  // parameter value
    double hz;
};

std::ostream& operator<<(std::ostream& os, const ShapeCase& c) {
    return os << "shape " << c.shape << " at " << c.hz << " Hz";
}

class CarrierShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(CarrierShape, MultipliesTheInputAtFullDepth) {
    const ShapeCase& c = GetParam();
    Instance fx;
    fx.set(0, c.frequency);
    fx.set(2, shapeValue(c.shape));
    ASSERT_EQ(fx.text(effGetParamDisplay, 0).text, std::to_string(static_cast<int>(c.hz)));
    const std::size_t frames = 1200;
    const Stereo in = noise(frames, 0.9f);
    const Stereo out = fx.processReplacing(in);
    const std::vector<float> phase = phases(frames, static_cast<float>(c.hz / 22050.0));
    for (std::size_t i = 0; i < frames; ++i) {
        const double carrier = carrierShape(c.shape, phase[i]);
        ASSERT_NEAR(out.left[i], in.left[i] * carrier, 1e-6) << "frame " << i << " phase " << phase[i];
        ASSERT_NEAR(out.right[i], in.right[i] * carrier, 1e-6) << "frame " << i << " phase " << phase[i];
    }
}

// 11025 Hz steps the phase by exactly 0.5: -1, -0.5, 0, 0.5, 1, -0.5 ... lands on every
// piece's edge.
const float kQuarterRate = static_cast<float>(std::sqrt(11024.5 / 19999.0));

// Every shape at 1000 Hz, and five of them at 11025 Hz.
std::vector<ShapeCase> shapeCases() {
    std::vector<ShapeCase> cases;
    for (int shape = 0; shape < dravelin::kNumShapes; ++shape) cases.push_back({shape, 0.2236f, 1000});
    for (int shape : {kSine, kTri, kSquare, kExpUp, kExpDown}) cases.push_back({shape, kQuarterRate, 11025});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Dravelin, CarrierShape, ::testing::ValuesIn(shapeCases()));

TEST(DravelinProcess, BothEntriesComputeTheSameResult) {
    Instance replacing, accumulating;
    for (Instance* fx : {&replacing, &accumulating}) {
        fx->set(5, 0.7f);
        fx->set(6, 0.6f);
        fx->set(4, shapeValue(kSquare));
        fx->set(3, kTwentyHz);
    }
    const Stereo in = noise(2048, 1.2f);
    const Stereo prior = noise(2048, 0.3f, 7);
    const Stereo y = replacing.processReplacing(in);
    const Stereo sum = accumulating.process(in, prior);
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        ASSERT_EQ(sum.left[i], prior.left[i] + y.left[i]) << "frame " << i;
        ASSERT_EQ(sum.right[i], prior.right[i] + y.right[i]) << "frame " << i;
    }
}

TEST(DravelinProcess, InPlaceBuffersGiveTheSameResult) {
    // Each routing, and input loud enough to retrigger the LFO: the plug-in must
    // read what it needs of a frame's input before it writes the frame's output.
    struct Routing {
        float toFrequency, toDepth, amplitude;
    };
    for (const Routing& r : {Routing{1.0f, 0.5f, 0.8f}, Routing{1.0f, 0.5f, 1.2f}, Routing{1.0f, 0.0f, 1.2f},
                             Routing{0.0f, 0.0f, 1.2f}}) {
        Instance separate, inPlace;
        for (Instance* fx : {&separate, &inPlace}) {
            fx->set(5, r.toFrequency);
            fx->set(6, r.toDepth);
        }
        const Stereo in = noise(1500, r.amplitude);
        const Stereo expected = separate.processReplacing(in);
        Stereo buf = in;
        float* io[2] = {buf.left.data(), buf.right.data()};
        inPlace.effect()->processReplacing(inPlace.effect(), io, io, 1500);
        EXPECT_EQ(buf.left, expected.left) << "frequency " << r.toFrequency << ", depth " << r.toDepth;
        EXPECT_EQ(buf.right, expected.right) << "frequency " << r.toFrequency << ", depth " << r.toDepth;
        // The phases it leaves, both of which a bending LFO hears in the next block.
        for (Instance* fx : {&separate, &inPlace}) fx->set(5, 1.0f);
        const Stereo quiet = noise(600, 0.5f);
        EXPECT_EQ(inPlace.processReplacing(quiet).left, separate.processReplacing(quiet).left);
    }
}

TEST(DravelinProcess, ZeroFramesTouchNothingAndKeepThePhase) {
    Instance fx, fresh;
    float sentinel[2][4] = {{5, 5, 5, 5}, {5, 5, 5, 5}};
    float input[2][4] = {{1, 1, 1, 1}, {1, 1, 1, 1}};
    float* ins[2] = {input[0], input[1]};
    float* outs[2] = {sentinel[0], sentinel[1]};
    for (VstInt32 frames : {0, -1, -1000}) {
        fx.effect()->processReplacing(fx.effect(), ins, outs, frames);
        fx.effect()->process(fx.effect(), ins, outs, frames);
    }
    for (auto& channel : sentinel)
        for (float v : channel) EXPECT_EQ(v, 5.0f);
    const Stereo in = noise(100, 0.5f);
    EXPECT_EQ(fx.processReplacing(in).left, fresh.processReplacing(in).left);
}

TEST(DravelinProcess, SuspendRestartsBothPhases) {
    Instance fx, fresh;
    fx.set(5, 1.0f);
    fresh.set(5, 1.0f);
    const Stereo in = noise(777, 0.5f);
    fx.processReplacing(in);
    fx.dispatch(effMainsChanged, 0, 0);
    fx.dispatch(effMainsChanged, 0, 1);
    const Stereo after = fx.processReplacing(in);
    EXPECT_EQ(after.left[0], 0.0f);
    EXPECT_EQ(after.left, fresh.processReplacing(in).left);
}

TEST(DravelinProcess, SelectingAProgramKeepsThePhases) {
    Instance fx;
    const std::size_t frames = 37;
    fx.set(2, shapeValue(kSawUp));
    const std::vector<float> first = carrierPhases(fx, frames);
    fx.selectProgram(0);
    const std::vector<float> second = carrierPhases(fx, 1);
    const std::vector<float> expected = phases(frames + 1, static_cast<float>(1000.0 / 22050.0));
    EXPECT_FLOAT_EQ(second[0], expected[frames]);
}

TEST(DravelinProcess, BlocksJoinSeamlesslyWithoutLfoRouting) {
    Instance whole, halves;
    const Stereo in = noise(10, 0.7f);
    const Stereo ten = whole.processReplacing(in);
    const Stereo a = halves.processReplacing(
        Stereo({in.left.begin(), in.left.begin() + 5}, {in.right.begin(), in.right.begin() + 5}));
    const Stereo b = halves.processReplacing(
        Stereo({in.left.begin() + 5, in.left.end()}, {in.right.begin() + 5, in.right.end()}));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a.left[i], ten.left[i]);
        EXPECT_EQ(b.left[i], ten.left[i + 5]);
        EXPECT_EQ(b.right[i], ten.right[i + 5]);
    }
}

TEST(DravelinProcess, LfoRoutingRestartsItsHoldWithEachBlock) {
    // The carrier step is taken from the LFO on frames 0, 2, 4 ... of every block:
    // blocks of 5 frames take it on frame 5 of the whole, one block of 10 on frame 6.
    Instance whole, halves;
    for (Instance* fx : {&whole, &halves}) {
        fx->set(2, shapeValue(kSawUp));
        fx->set(3, kTwentyHz);
        fx->set(5, 1.0f);
    }
    const std::vector<float> ten = carrierPhases(whole, 10);
    std::vector<float> fives = carrierPhases(halves, 5);
    const std::vector<float> rest = carrierPhases(halves, 5);
    fives.insert(fives.end(), rest.begin(), rest.end());
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(fives[i], ten[i]) << "frame " << i;
    EXPECT_NE(fives[6], ten[6]);
}

struct SwitchEdge {
    VstInt32 param;
    float value;
    bool on;
};

std::ostream& operator<<(std::ostream& os, const SwitchEdge& e) {
    return os << "param " << e.param << " at " << e.value;
}

class RoutingSwitch : public ::testing::TestWithParam<SwitchEdge> {};

TEST_P(RoutingSwitch, TurnsOnFromOneTenThousandth) {
    // With a SQUARE LFO at 1 at the start of its cycle, any bend is visible at once.
    const SwitchEdge& e = GetParam();
    Instance routed, plain;
    for (Instance* fx : {&routed, &plain}) {
        fx->set(2, shapeValue(kSawUp));
        fx->set(4, shapeValue(kSquare));
    }
    routed.set(e.param, e.value);
    const std::vector<float> a = carrierPhases(routed, 64);
    const std::vector<float> b = carrierPhases(plain, 64);
    EXPECT_EQ(a != b, e.on);
    if (e.param == 5 && !e.on) expectSteps(a, static_cast<float>(1000.0 / 22050.0), 0, 63);
}

INSTANTIATE_TEST_SUITE_P(Dravelin, RoutingSwitch,
                         ::testing::Values(SwitchEdge{5, 0.0001f, false}, SwitchEdge{5, 0.00011f, true},
                                           SwitchEdge{6, 0.0001f, false}, SwitchEdge{6, 0.00011f, true}));

TEST(DravelinProcess, SquareLfoSwingsTheCarrierBetweenHalfAndOneAndAHalf) {
    Instance fx;
    fx.set(2, shapeValue(kSawUp));
    fx.set(3, kTwentyHz);
    fx.set(4, shapeValue(kSquare));
    fx.set(5, 1.0f);
    const std::size_t frames = 4096;
    const std::vector<float> carrier = carrierPhases(fx, frames);
    const float base = static_cast<float>(1000.0 / 22050.0);
    // The LFO phase crosses 0 on frame `cross`; the step follows on the next even frame.
    const std::vector<float> lfo = phases(frames, static_cast<float>(20.0 / 22050.0));
    std::size_t cross = 0;
    while (lfo[cross] <= 0.0f) ++cross;
    const std::size_t change = cross % 2 ? cross + 1 : cross;
    expectSteps(carrier, 1.5f * base, 0, change);
    expectSteps(carrier, 0.5f * base, change, change + 200);
}

struct Retrigger {
    float threshold;
    float left, right;  // one spike; the rest of the input is 0.25 on the left, 0 on the right
    int at;             // frame of the spike: 201 is among a block's last frames after its fours
    bool restarts;
};

std::ostream& operator<<(std::ostream& os, const Retrigger& r) {
    return os << std::setprecision(9) << "threshold " << r.threshold << " spike " << r.left << " and " << r.right
              << " at " << r.at;
}

class RetriggerRule : public ::testing::TestWithParam<Retrigger> {};

TEST_P(RetriggerRule, OnlyInputAboveTheThresholdRestartsTheLfo) {
    // A SAW UP LFO bends the carrier step by its phase, so the carrier shows it.
    const Retrigger& r = GetParam();
    Instance spiked, steady;
    for (Instance* fx : {&spiked, &steady}) {
        fx->set(2, shapeValue(kSawUp));
        fx->set(3, kTwentyHz);
        fx->set(4, shapeValue(kSawUp));
        fx->set(5, 1.0f);
        fx->set(7, r.threshold);
    }
    const std::size_t blocks[] = {203, 100};
    std::vector<float> a, b;
    std::size_t start = 0;
    for (std::size_t frames : blocks) {
        Stereo in(frames);
        std::fill(in.left.begin(), in.left.end(), 0.25f);
        Stereo spike = in;
        const std::size_t at = static_cast<std::size_t>(r.at);
        if (at >= start && at < start + frames) {
            spike.left[at - start] = r.left;
            spike.right[at - start] = r.right;
        }
        const Stereo ya = spiked.processReplacing(spike), yb = steady.processReplacing(in);
        a.insert(a.end(), ya.left.begin(), ya.left.end());
        b.insert(b.end(), yb.left.begin(), yb.left.end());
        start += frames;
    }
    // Frames up to the spike's own carrier step are the same either way.
    for (int i = 0; i <= r.at + 1; ++i) {
        if (i != r.at) {
            ASSERT_EQ(a[i], b[i]) << "frame " << i;
        }
    }
    bool differs = false;
    for (std::size_t i = r.at + 2; i < a.size(); ++i) differs |= a[i] != b[i];
    EXPECT_EQ(differs, r.restarts);
}

INSTANTIATE_TEST_SUITE_P(
    Dravelin, RetriggerRule,
    ::testing::Values(Retrigger{0.5f, 0.5f, 0.0f, 40, false},
                      Retrigger{0.5f, std::nextafter(0.5f, 1.0f), 0.0f, 40, true},
                      Retrigger{0.5f, 0.25f, 0.50001f, 40, true}, Retrigger{0.5f, -100.0f, 0.0f, 40, false},
                      Retrigger{0.5f, 0.25f, -1e30f, 40, false}, Retrigger{1.0f, 1.0f, 1.0f, 40, false},
                      Retrigger{1.0f, 0.25f, 1.01f, 40, true}, Retrigger{0.5f, 0.5f, 0.5f, 201, false},
                      Retrigger{0.5f, 0.25f, 0.6f, 201, true}, Retrigger{0.5f, 0.6f, 0.0f, 201, true}));

TEST(DravelinProcess, ThresholdZeroHoldsTheLfoWhileEitherChannelIsPositive) {
    // Held at phase -1, a SAW UP LFO bends the step to base * 0.5 * (-1 + 2).
    Instance fx;
    fx.set(2, shapeValue(kSawUp));
    fx.set(3, kTwentyHz);
    fx.set(4, shapeValue(kSawUp));
    fx.set(5, 1.0f);
    fx.set(7, 0.0f);
    Stereo in(300);
    std::fill(in.left.begin(), in.left.end(), -0.5f);     // never retriggers
    std::fill(in.right.begin(), in.right.end(), 1e-30f);  // always does
    const std::vector<float> out = fx.processReplacing(in).left;
    std::vector<float> carrier(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) carrier[i] = out[i] / -0.5f;
    expectSteps(carrier, static_cast<float>(1000.0 / 22050.0) * 0.5f, 0, 299);
}

// The LFO shapes of the depth path over a phase x, with bends of width w in place
// of the jumps of SQUARE and the saws.
double smoothedShape(int shape, double x, double w) {
    const auto sq = [](double t) { return t * t; };
    switch (shape) {
    case kSquare:
        if (x <= w - 1) return 1 - sq((x + 1 - w) / w);
        if (x <= -w) return 1;
        if (x <= 0) return 1 - sq((x + w) / w);
        if (x <= w) return sq((x - w) / w) - 1;
        if (x <= 1 - w) return -1;
        return sq((x - 1 + w) / w) - 1;
    case kSawUp:
        if (x <= w - 1) return sq((x + 1 - w) / w) - 1;
        if (x <= 1 - w) return x / (1 - w);
        return 1 - sq((1 - x - w) / w);
    case kSawDown:
        if (x <= w - 1) return 1 - sq((x + 1 - w) / w);
        if (x <= 1 - w) return -x / (1 - w);
        return sq((x - 1 + w) / w) - 1;
    case kExpUp: return 1 - 2 * x * x;
    default: return 0;
    }
}

struct DepthCase {
    int shape;
    float lfoFrequency;  // parameter value
    double hz;
};

std::ostream& operator<<(std::ostream& os, const DepthCase& c) {
    return os << "shape " << c.shape << " at " << c.hz << " Hz";
}

class DepthLfo : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DepthLfo, ScalesTheDepthByTheSmoothedShapeEveryTenFrames) {
    // A silent carrier leaves the dry part (1 - D) * input, D = depth * factor,
    // factor = (S - 1) / 2 * lfoToDepth + 1, taken on frames 0, 10, 20 ... of a block.
    const DepthCase& c = GetParam();
    Instance fx;
    fx.set(2, 1.1f);
    fx.set(3, c.lfoFrequency);
    fx.set(4, shapeValue(c.shape));
    fx.set(6, 0.8f);
    const std::size_t frames = static_cast<std::size_t>(44100 / c.hz) + 200;  // a whole LFO cycle
    const std::vector<float> out = fx.leftOfConstant(frames, 0.5f);
    const std::vector<float> lfo = floatPhases(frames, static_cast<float>(c.hz / 22050.0));
    const double w = 0.02 * c.hz;
    for (std::size_t i = 0; i < frames; ++i) {
        const double factor = (smoothedShape(c.shape, lfo[i - i % 10], w) - 1) * 0.5 * 0.8 + 1;
        ASSERT_NEAR(out[i], (1 - factor) * 0.5, 2e-5) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Dravelin, DepthLfo,
                         ::testing::Values(DepthCase{kSquare, 1.0f, 20.0}, DepthCase{kSawUp, 1.0f, 20.0},
                                           DepthCase{kSawDown, 1.0f, 20.0}, DepthCase{kExpUp, 1.0f, 20.0},
                                           DepthCase{kSquare, 0.5f, 0.5 * 0.5 * 19.99 + 0.01}));

TEST(DravelinProcess, LfoBentCarrierStepIsHeldForTwoFrames) {
    // A SAW UP LFO moves on every frame; the carrier step follows it on even frames only.
    Instance fx;
    fx.set(2, shapeValue(kSawUp));
    fx.set(3, kTwentyHz);
    fx.set(4, shapeValue(kSawUp));
    fx.set(5, 1.0f);
    const std::vector<float> carrier = carrierPhases(fx, 64);
    const std::vector<float> lfo = phases(64, static_cast<float>(20.0 / 22050.0));
    const float base = static_cast<float>(1000.0 / 22050.0);
    for (std::size_t i = 0; i + 1 < carrier.size(); ++i) {
        const float bend = lfo[i - i % 2] * 1.0f + 2.0f;
        float step = carrier[i + 1] - carrier[i];
        if (step < 0) step += 2.0f;
        ASSERT_NEAR(step, base * 0.5f * bend, 1e-6f) << "frame " << i;
    }
}

// The LFO shapes of the carrier's frequency path in float, written as the plug-in
// evaluates them, so that only the order of the carrier's sums differs.
float lfoShapeFloat(int shape, float x) {
    switch (shape) {
    case kSine: {
        const float sign = x <= 0.0f ? 1.0f : -1.0f;
        const float t = 2.0f * x + sign;
        return sign * (1.0f - t * t);
    }
    case kSquare: return x <= 0.0f ? 1.0f : -1.0f;
    case kSawUp: return x;
    case kExpDown: return 2.0f * x * x - 1.0f;
    default: return 0.0f;
    }
}

struct BentWalk {
    int lfoShape;
    float lfoFrequency;  // parameter value
    double lfoHz;
    float lfoToFrequency;
    float frequency;  // parameter value of the carrier
};

std::ostream& operator<<(std::ostream& os, const BentWalk& c) {
    return os << "LFO shape " << c.lfoShape << " at " << c.lfoHz << " Hz bending by " << c.lfoToFrequency
              << ", carrier parameter " << c.frequency;
}

class BentCarrier : public ::testing::TestWithParam<BentWalk> {};

// One oscillator of the frequency path: the LFO, the carrier, and the step the
// carrier last took, walked in Real precision frame by frame.
template <typename Real>
struct BentWalker {
    Real osc = -1, lfo = -1;
    float step = 0.0f;

    // Frame i of a block, the LFO held at -1 when `retrigger`: answers its phase.
    double frame(const BentWalk& c, float base, float lfoStep, std::size_t i, bool retrigger) {
        if (i % 2 == 0)
            step = base * 0.5f * (lfoShapeFloat(c.lfoShape, static_cast<float>(lfo)) * c.lfoToFrequency + 2.0f);
        const double phase = static_cast<double>(osc);
        osc += step;
        if (osc > 1) osc -= 2;
        lfo = retrigger ? -1 : lfo + lfoStep;
        if (lfo > 1) lfo -= 2;
        return phase;
    }
};

TEST_P(BentCarrier, StaysCloserToTheExactWalkThanTheFloatWalk) {
    // The walk of the LFO and the carrier in double precision, the steps formed in
    // float from the LFO's phase, is the exact phase. The plug-in's phases must stay
    // within 2e-4 of it (as points on the cycle) over a second of blocks of odd
    // lengths, each with its own hold of the bent step, the LFO retriggered now and
    // then; and no further from it than a frame-by-frame walk in float.
    const BentWalk& c = GetParam();
    Instance fx;
    fx.set(0, c.frequency);
    fx.set(2, shapeValue(kSawUp));
    fx.set(3, c.lfoFrequency);
    fx.set(4, shapeValue(c.lfoShape));
    fx.set(5, c.lfoToFrequency);
    fx.set(7, 0.6f);
    const float base = static_cast<float>(std::stoi(fx.text(effGetParamDisplay, 0).text) / 22050.0);
    const float lfoStep = static_cast<float>(c.lfoHz / 22050.0);

    BentWalker<double> exact;
    BentWalker<float> walked;
    double worst = 0.0, worstWalked = 0.0;
    std::size_t frame = 0;
    for (std::size_t block = 0; frame < 44100; ++block) {
        const std::size_t frames = oddBlock(block);
        Stereo in(frames, 0.5f);
        for (std::size_t i = 0; i < frames; ++i) {
            if ((frame + i) % 1777 == 0) in.right[i] = 1.0f;  // retriggers, as input above 0.6
        }
        const std::vector<float> out = fx.processReplacing(in).left;
        for (std::size_t i = 0; i < frames; ++i, ++frame) {
            const bool retrigger = in.right[i] > 0.6f;
            const double want = exact.frame(c, base, lfoStep, i, retrigger);
            const double got = out[i] / 0.5f;  // y = input * phase at full depth
            const double diff = cycleDistance(got, want);
            ASSERT_LE(diff, 2e-4) << "frame " << frame << ": " << got << " against " << want;
            worst = std::max(worst, diff);
            worstWalked = std::max(worstWalked, cycleDistance(walked.frame(c, base, lfoStep, i, retrigger), want));
        }
    }
    EXPECT_LE(worst, worstWalked);
    RecordProperty("worst_difference", std::to_string(worst));
    RecordProperty("worst_difference_of_the_float_walk", std::to_string(worstWalked));
    std::printf("worst distance from the exact walk: %.3g, the float walk's %.3g\n", worst, worstWalked);
}

// 15000 Hz bent up by half takes a step near a cycle a frame: phases wrap more than
// once within a group of frames; a carrier of a few tens of Hz barely moves.
INSTANTIATE_TEST_SUITE_P(Dravelin, BentCarrier,
                         ::testing::Values(BentWalk{kSine, kTwentyHz, 20.0, 1.0f, 0.2236f},
                                           BentWalk{kSquare, kTwentyHz, 20.0, 0.7f, 0.2236f},
                                           BentWalk{kSawUp, 0.5f, 0.5 * 0.5 * 19.99 + 0.01, 1.0f, 0.5f},
                                           BentWalk{kExpDown, kTwentyHz, 20.0, 0.35f, 0.2236f},
                                           BentWalk{kSine, kTwentyHz, 20.0, 1.0f, 0.866f},
                                           BentWalk{kExpDown, 0.5f, 0.5 * 0.5 * 19.99 + 0.01, 0.5f, 0.05f}));

struct SteadyCase {
    float sampleRate;
    float frequency;  // parameter value of the carrier
};

std::ostream& operator<<(std::ostream& os, const SteadyCase& c) {
    return os << "carrier parameter " << c.frequency << " at " << c.sampleRate << " Hz";
}

class SteadyCarrier : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(SteadyCarrier, IsTheExactPhaseWhereverBlocksBegin) {
    // At a steady step the phase of frame n is -1 + n * step taken into -1..1, a
    // cycle's end at 1 as a walk frame by frame has it; n * step is exact in
    // double. Over a second of blocks of odd lengths the plug-in's phase must be
    // that within a float's step at 1 (a walk in float strays further, up to 7e-4
    // in these cases), and the same frames in one block must give the same values.
    const SteadyCase& c = GetParam();
    Instance fx, whole;
    for (Instance* i : {&fx, &whole}) {
        i->dispatch(effSetSampleRate, 0, 0, nullptr, c.sampleRate);
        i->set(0, c.frequency);
        i->set(2, shapeValue(kSawUp));
    }
    const float step = static_cast<float>(std::stoi(fx.text(effGetParamDisplay, 0).text) / (0.5 * c.sampleRate));
    const std::size_t second = static_cast<std::size_t>(c.sampleRate);
    const std::vector<float> walked = floatPhases(second, step);
    const std::vector<float> oneBlock = carrierPhases(whole, second);
    double worst = 0.0, worstWalked = 0.0;
    std::size_t frame = 0;
    for (std::size_t block = 0; frame < second; ++block) {
        const std::size_t frames = std::min(oddBlock(block), second - frame);
        const std::vector<float> got = carrierPhases(fx, frames);
        for (std::size_t i = 0; i < frames; ++i, ++frame) {
            double exact = std::fmod(static_cast<double>(frame) * step, 2.0) - 1.0;
            if (exact == -1.0 && frame > 0) exact = 1.0;
            ASSERT_LE(std::fabs(got[i] - exact), 0x1p-23) << "frame " << frame << ": " << got[i];
            ASSERT_EQ(got[i], oneBlock[frame]) << "frame " << frame;
            worst = std::max(worst, std::fabs(got[i] - exact));
            worstWalked = std::max(worstWalked, cycleDistance(walked[frame], exact));
        }
    }
    EXPECT_LE(worst, worstWalked);
    RecordProperty("worst_difference", std::to_string(worst));
    RecordProperty("worst_difference_of_the_float_walk", std::to_string(worstWalked));
    std::printf("worst distance from the exact phase: %.3g, the float walk's %.3g\n", worst, worstWalked);
}

// 375 Hz at 48000 Hz steps by 2^-6 and lands on the cycle's end exactly; 11025 Hz
// at 44100 Hz by 0.5; 15000 Hz takes steps of more than a quarter of a cycle.
INSTANTIATE_TEST_SUITE_P(Dravelin, SteadyCarrier,
                         ::testing::Values(SteadyCase{44100.0f, 0.2236f},
                                           SteadyCase{48000.0f, static_cast<float>(std::sqrt(374.5 / 19999.0))},
                                           SteadyCase{44100.0f, kQuarterRate}, SteadyCase{44100.0f, 0.866f},
                                           SteadyCase{96000.0f, 0.05f}));

TEST(DravelinSampleRate, TakesEffectWhenAProgramIsSelected) {
    Instance fx;
    fx.set(2, shapeValue(kSawUp));
    fx.dispatch(effSetSampleRate, 0, 0, nullptr, 48000.0f);
    const std::vector<float> before = carrierPhases(fx, 100);
    expectSteps(before, static_cast<float>(1000.0 / 22050.0), 0, 99);
    fx.selectProgram(0);
    const std::vector<float> after = carrierPhases(fx, 100);
    expectSteps(after, static_cast<float>(1000.0 / 24000.0), 0, 99);
}

struct Extreme {
    float sampleRate;
    float frequency;
    float lfoToFrequency;
};

std::ostream& operator<<(std::ostream& os, const Extreme& x) {
    return os << x.sampleRate << " Hz, frequency " << x.frequency << ", LFO to frequency " << x.lfoToFrequency;
}

class ExtremeSteps : public ::testing::TestWithParam<Extreme> {};

TEST_P(ExtremeSteps, KeepEveryPhaseWithinMinusOneToOne) {
    // Carrier steps beyond a whole cycle per frame (a carrier above the sample rate,
    // raised further by the LFO) or not finite at all still leave the phase in range.
    const Extreme& x = GetParam();
    Instance fx;
    fx.dispatch(effSetSampleRate, 0, 0, nullptr, x.sampleRate);
    fx.set(2, shapeValue(kSawUp));
    fx.set(0, x.frequency);
    fx.set(3, kTwentyHz);
    fx.set(4, shapeValue(kSquare));
    fx.set(5, x.lfoToFrequency);
    fx.set(6, 1.0f);
    for (int block = 0; block < 4; ++block) {
        for (float v : carrierPhases(fx, 1024)) {
            ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dravelin, ExtremeSteps,
                         ::testing::Values(Extreme{8000.0f, 1.0f, 1.0f}, Extreme{8000.0f, 1.0f, 0.0f},
                                           Extreme{11025.0f, 0.9f, 1.0f}, Extreme{1.0f, 1.0f, 1.0f},
                                           Extreme{0.0f, 0.5f, 0.0f}, Extreme{-44100.0f, 0.5f, 1.0f},
                                           Extreme{44100.0f, 1e30f, 0.0f}, Extreme{44100.0f, 0.5f, -50.0f},
                                           Extreme{44100.0f, 0.5f, 1e30f}));

}  // namespace
