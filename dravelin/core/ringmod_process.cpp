// The signal path of RingModCore: one block, which copies its settings and
// chooses its loop. Without a depth LFO the loops of
// ringmod_groups.h run, eight frames a vector where the processor has AVX2 and
// four elsewhere, with the same values. With a depth LFO, frames go four at a
// time, walked one by one.
#include <cstdlib>

#include "dravelin/core/ringmod_core.h"
#include "dravelin/core/ringmod_groups.h"

namespace {

using namespace dravelin;

constexpr int kDepthHold = 10;  // frames an LFO depth factor is held
constexpr double kRoutingOn = 0.0001;

// Whether the loops built for AVX2 run: asked once, as the library loads. Set
// DRAVELIN_NO_AVX2 to run the four-frame loops anyway (the tests compare both).
const bool kWideLoops = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && !std::getenv("DRAVELIN_NO_AVX2");
}();

// The largest step a bending LFO can give, a little over, or infinity when a
// step can fall below 0 or is not a number.
inline double bentStepBound(float base, float lfoToFrequency) {
    const double amount = std::fabs(static_cast<double>(lfoToFrequency));
    if (!(base >= 0.0f) || !(amount <= 2.0)) return INFINITY;
    return base * 0.5 * (2.0 + amount) * 1.000001;  // the margin covers the rounding of float steps
}

// The depth factor from the LFO's phase.
inline float depthFactor(const Settings& s, float lfoValue) {
    return (smoothLfoShape(s.lfoSlot, lfoValue, s.bendWidth) - 1.0f) * 0.5f * s.lfoToDepth + 1.0f;
}

// Frame i of the block, one at a time: answers the carrier phase it uses and
// leaves its depth factor in `factor`. The LFO is read before this frame's
// retrigger or advance.
template <bool FM, bool DM>
GROUP_PART float walkFrame(Walk& w, const Settings& s, int i, bool retrigger) {
    if constexpr (FM) {
        // Frames 0, 2, 4 ... of the block, held for two.
        if ((i & 1) == 0) w.step = wrapStep(bentStepOf(s, lfoShape(s.lfoSlot, w.lfo)));
    }
    if constexpr (DM) {
        if (w.depthCountdown == 0) {
            w.factor = depthFactor(s, w.lfo);
            w.depthCountdown = kDepthHold;
        }
        --w.depthCountdown;
    }
    const float phase = w.osc;
    w.osc = advance(w.osc, w.step);
    // Input above the threshold holds the LFO at the start of its cycle.
    w.lfo = retrigger ? -1.0f : advance(w.lfo, s.lfoIncrement);
    return phase;
}

// Frames i to n - 1 one at a time.
template <int OscShape, bool FM, bool DM, bool Acc>
GROUP_PART void frameByFrame(Walk& w, const Settings& s, const float* inL, const float* inR, float* outL,
                             float* outR, int i, int n) {
    for (; i < n; ++i) {
        const float l = inL[i], r = inR[i];
        const float phase = walkFrame<FM, DM>(w, s, i, l > s.threshold || r > s.threshold);
        float yL, yR;
        modulate<OscShape, DM>(s, phase, w.factor, l, r, yL, yR);
        if constexpr (Acc) {
            yL = outL[i] + yL;
            yR = outR[i] + yR;
        }
        outL[i] = yL;
        outR[i] = yR;
    }
}

// With a depth LFO: four frames at a time, the oscillators walked frame by frame
// and the four frames' outputs formed on vectors. The depth factor's renewal every
// ten frames fits groups of eight badly; this measured faster than they do.
template <int OscShape, bool FM, bool Acc>
void runFrames(Walk& walk, const Settings& settings, const float* inL, const float* inR, float* outL, float* outR,
               int n) {
    const Settings s = settings;
    Walk w = walk;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const Float4 l = load(inL + i), r = load(inR + i);
        const Mask4 hit = (l > s.threshold) | (r > s.threshold);
        Float4 phase, factor;
        if (__builtin_expect(bits(hit) == 0, 1)) {  // the LFO's walk then has no choice in it
#pragma GCC unroll 4
            for (int k = 0; k < kLanes; ++k) {
                phase[k] = walkFrame<FM, true>(w, s, i + k, false);
                factor[k] = w.factor;
            }
        } else {
#pragma GCC unroll 4
            for (int k = 0; k < kLanes; ++k) {
                phase[k] = walkFrame<FM, true>(w, s, i + k, hit[k] != 0);
                factor[k] = w.factor;
            }
        }
        Float4 yL, yR;
        modulate<OscShape, true>(s, phase, factor, l, r, yL, yR);
        if constexpr (Acc) {
            yL = load(outL + i) + yL;
            yR = load(outR + i) + yR;
        }
        store(outL + i, yL);
        store(outR + i, yR);
    }
    frameByFrame<OscShape, FM, true, Acc>(w, s, inL, inR, outL, outR, i, n);
    w.count = countOf(w.osc);
    w.lfoCount = countOf(w.lfo);
    walk = w;
}

// The loops with a depth LFO, by routing and carrier shape slot.
template <bool FM, bool Acc>
BlockFn framesFor(int oscSlot) {
    static constexpr auto table = bySlot([](auto shape) -> BlockFn { return runFrames<shape.value, FM, Acc>; });
    return table[oscSlot];
}

BlockFn selectBlock(bool accumulate, bool fm, bool dm, int oscShape) {
    const int slot = shapeSlot(oscShape);
    if (!dm) return kWideLoops ? wideBlock(accumulate, fm, slot) : groupsFor<kLanes>(accumulate, fm, slot);
    if (accumulate) return fm ? framesFor<true, true>(slot) : framesFor<false, true>(slot);
    return fm ? framesFor<true, false>(slot) : framesFor<false, false>(slot);
}

}  // namespace

void RingModCore::run(bool accumulate, float* const * inputs, float* const * outputs, std::int32_t sampleFrames) {
    if (sampleFrames <= 0 || !inputs || !outputs) return;
    const float* inL = inputs[0];
    const float* inR = inputs[1];
    float* outL = outputs[0];
    float* outR = outputs[1];
    if (!inL || !inR || !outL || !outR) return;

    // Both switches compare with a double: the float nearest 0.0001 lies below it.
    const bool fm = lfoToFrequency >= kRoutingOn;
    const bool dm = lfoToDepth >= kRoutingOn;
    const double bound = bentStepBound(baseIncrement, lfoToFrequency);
    const Settings s{baseIncrement,
                     wrapStep(lfoIncrement),
                     lfoToFrequency,
                     lfoToDepth,
                     retriggerThreshold,
                     static_cast<float>(0.02 * lfoFrequencyHz),
                     depth,
                     shapeSlot(lfoWaveformIndex),
                     bound <= 2.0,
                     8.0 * bound <= 2.0};
    Walk walk{oscCount, lfoCount, oscPhase, fm ? oscIncrement : wrapStep(baseIncrement), lfoPhase, 1.0f, 0};
    selectBlock(accumulate, fm, dm, oscWaveformIndex)(walk, s, inL, inR, outL, outR, sampleFrames);
    oscCount = walk.count;
    lfoCount = walk.lfoCount;
    oscPhase = walk.osc;
    oscIncrement = walk.step;
    lfoPhase = walk.lfo;
}
