// The signal path of RingMod. Frames go four at a time: the carrier and LFO phases,
// chains of dependent additions, are walked frame by frame, while the carrier shape
// and the outputs of the four frames are formed on vectors, in the time the
// additions take anyway. The loop is compiled per carrier shape and routing, so it
// chooses nothing per frame.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dravelin/ringmod.h"
#include "dravelin/waveshape.h"

namespace {

using namespace dravelin;

constexpr int kLanes = 4;
constexpr int kDepthHold = 10;  // frames an LFO depth factor is held
constexpr double kRoutingOn = 0.0001;

// Steps are taken modulo 2, one phase cycle, so that one subtraction of 2 per frame
// keeps a phase within -1..1 at any sample rate; steps from 0 to 2 pass unchanged.
// A step that is not a number, or infinite, stops the oscillator.
inline float wrapStep(float s) {
    if (s >= 0.0f && s <= 2.0f) return s;
    if (!std::isfinite(s)) return 0.0f;
    if (std::fabs(s) >= 16777216.0f) return 0.0f;  // floats this large are all even
    float r = s - 2.0f * static_cast<float>(static_cast<int>(s * 0.5f));
    return r < 0.0f ? r + 2.0f : r;
}

// A wrap comes once a cycle: kept off the straight path, it adds nothing to the
// chain of additions in most frames.
inline float advance(float phase, float step) {
    phase += step;
    if (__builtin_expect(phase > 1.0f, 0)) phase -= 2.0f;
    return phase;
}

inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

// Whether any lane of a mask is set, as two 64-bit halves: cheaper than lane by lane.
inline bool any(Mask4 m) {
    std::uint64_t half[2];
    std::memcpy(half, &m, sizeof half);
    return (half[0] | half[1]) != 0;
}

// What a block reads, copied at its start.
struct Settings {
    float baseIncrement;
    float lfoIncrement;
    float lfoToFrequency;
    float lfoToDepth;
    float threshold;
    float bendWidth;
    float depth;
    int lfoSlot;
    bool accumulate;
};

// The oscillators' state, walked through a block one frame at a time.
struct Walk {
    float osc;     // carrier phase
    float step;    // carrier step in use
    float lfo;     // LFO phase
    float factor;  // depth factor
    int depthCountdown;

    // Frame i of the block: answers the carrier phase it uses and leaves its depth
    // factor in `factor`. The LFO is read before this frame's retrigger or advance.
    template <bool FM, bool DM>
    float frame(const Settings& s, int i, bool retrigger) {
        if constexpr (FM) {
            if ((i & 1) == 0) {  // on frames 0, 2, 4 ... of the block, held for two
                const float bend = lfoShape(s.lfoSlot, lfo) * s.lfoToFrequency + 2.0f;
                step = wrapStep(s.baseIncrement * 0.5f * bend);
            }
        }
        if constexpr (DM) {
            if (depthCountdown == 0) {
                factor = (smoothLfoShape(s.lfoSlot, lfo, s.bendWidth) - 1.0f) * 0.5f * s.lfoToDepth + 1.0f;
                depthCountdown = kDepthHold;
            }
            --depthCountdown;
        }
        const float phase = osc;
        osc = advance(osc, step);
        // Input above the threshold holds the LFO at the start of its cycle.
        lfo = retrigger ? -1.0f : advance(lfo, s.lfoIncrement);
        return phase;
    }
};

// Each output is the input times 1 - D + D * W, D = depth * factor, W the carrier.
template <int OscShape, bool DM, typename T>
inline void modulate(const Settings& s, T phase, T factor, T l, T r, T& yL, T& yR) {
    T carrier = waveShape<OscShape>(phase) * s.depth;
    T dry = splat<T>(1.0f - s.depth);
    if constexpr (DM) {
        carrier = carrier * factor;
        dry = 1.0f - s.depth * factor;
    }
    yL = dry * l + l * carrier;
    yR = dry * r + r * carrier;
}

template <int OscShape, bool FM, bool DM>
void runBlock(Walk& walk, const Settings& settings, const float* inL, const float* inR, float* outL,
              float* outR, int n) {
    // Local copies: stores to the outputs cannot change them, so they stay in registers.
    const Settings s = settings;
    Walk w = walk;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const Float4 l = load4(inL + i), r = load4(inR + i);
        const Mask4 hit = (l > s.threshold) | (r > s.threshold);
        Float4 phase, factor;
        if (__builtin_expect(!any(hit), 1)) {
#pragma GCC unroll 4
            for (int k = 0; k < kLanes; ++k) {
                phase[k] = w.frame<FM, DM>(s, i + k, false);
                factor[k] = w.factor;
            }
        } else {
#pragma GCC unroll 4
            for (int k = 0; k < kLanes; ++k) {
                phase[k] = w.frame<FM, DM>(s, i + k, hit[k] != 0);
                factor[k] = w.factor;
            }
        }
        Float4 yL, yR;
        modulate<OscShape, DM>(s, phase, factor, l, r, yL, yR);
        if (s.accumulate) {
            yL = load4(outL + i) + yL;
            yR = load4(outR + i) + yR;
        }
        store4(outL + i, yL);
        store4(outR + i, yR);
    }
    for (; i < n; ++i) {  // the frames after the last four
        const float l = inL[i], r = inR[i];
        const float phase = w.frame<FM, DM>(s, i, l > s.threshold || r > s.threshold);
        float yL, yR;
        modulate<OscShape, DM>(s, phase, w.factor, l, r, yL, yR);
        if (s.accumulate) {
            yL = outL[i] + yL;
            yR = outR[i] + yR;
        }
        outL[i] = yL;
        outR[i] = yR;
    }
    walk = w;
}

using BlockFn = void (*)(Walk&, const Settings&, const float*, const float*, float*, float*, int);

template <bool FM, bool DM>
BlockFn blockFor(int oscSlot) {
    static constexpr BlockFn table[] = {
        runBlock<0, FM, DM>, runBlock<1, FM, DM>, runBlock<2, FM, DM>, runBlock<3, FM, DM>,
        runBlock<4, FM, DM>, runBlock<5, FM, DM>, runBlock<6, FM, DM>, runBlock<7, FM, DM>,
    };
    return table[oscSlot];
}

BlockFn selectBlock(bool fm, bool dm, int oscShape) {
    const int slot = shapeSlot(oscShape);
    if (fm) return dm ? blockFor<true, true>(slot) : blockFor<true, false>(slot);
    return dm ? blockFor<false, true>(slot) : blockFor<false, false>(slot);
}

}  // namespace

void RingMod::run(bool accumulate, float** inputs, float** outputs, VstInt32 sampleFrames) {
    if (sampleFrames <= 0 || !inputs || !outputs) return;
    const float* inL = inputs[0];
    const float* inR = inputs[1];
    float* outL = outputs[0];
    float* outR = outputs[1];
    if (!inL || !inR || !outL || !outR) return;

    // Both switches compare with a double: the float nearest 0.0001 lies below it.
    const bool fm = lfoToFrequency >= kRoutingOn;
    const bool dm = lfoToDepth >= kRoutingOn;
    const Settings s{baseIncrement,
                     wrapStep(lfoIncrement),
                     lfoToFrequency,
                     lfoToDepth,
                     retriggerThreshold,
                     static_cast<float>(0.02 * lfoFrequencyHz),
                     depth,
                     shapeSlot(lfoWaveformIndex),
                     accumulate};
    Walk walk{oscPhase, fm ? oscIncrement : wrapStep(baseIncrement), lfoPhase, 1.0f, 0};
    selectBlock(fm, dm, oscWaveformIndex)(walk, s, inL, inR, outL, outR, sampleFrames);
    oscPhase = walk.osc;
    oscIncrement = walk.step;
    lfoPhase = walk.lfo;
}

void RingMod::process(float** inputs, float** outputs, VstInt32 sampleFrames) {
    run(true, inputs, outputs, sampleFrames);
}

void RingMod::processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) {
    run(false, inputs, outputs, sampleFrames);
}
