// The signal path of RingMod. A block runs in passes of up to kPassFrames frames:
// the first walks the carrier and LFO phases (the only chain of dependent steps)
// and notes each frame's carrier phase and depth factor; the second forms the
// outputs from those, every frame independent, so it runs on vectors. Both are
// compiled per shape, so no loop chooses a shape inside.
#include <cmath>

#include "dravelin/ringmod.h"
#include "dravelin/waveshape.h"

namespace {

using namespace dravelin;

// Frames a pass keeps on the stack. Long enough that the second pass rarely waits
// for the first one's last stores to reach the cache.
constexpr int kPassFrames = 256;
constexpr int kFmHold = 2;      // frames an LFO-bent carrier step is held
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

// A wrap comes once a cycle: kept off the straight path, it costs no taken branch
// in most frames and adds nothing to the chain of additions.
inline float advance(float phase, float step) {
    phase += step;
    if (__builtin_expect(phase > 1.0f, 0)) phase -= 2.0f;
    return phase;
}

// What a block reads, copied at its start.
struct Settings {
    float baseIncrement;
    float lfoIncrement;
    float lfoToFrequency;
    float lfoToDepth;
    float threshold;
    float bendWidth;
};

// What runs on from pass to pass within a block.
struct Track {
    float oscPhase;
    float oscIncrement;
    float lfoPhase;
    float depthFactor;
    int fmCountdown;
    int depthCountdown;
};

// Carrier phase and depth factor of each frame of a pass.
struct Pass {
    float phase[kPassFrames];
    float depthFactor[kPassFrames];
};

template <bool FM, bool DM, int LfoShape>
void trackPhases(Track& t, const Settings& s, const float* inL, const float* inR, int n, Pass& p) {
    float osc = t.oscPhase, step = t.oscIncrement, lfo = t.lfoPhase, factor = t.depthFactor;
    int fmCountdown = t.fmCountdown, depthCountdown = t.depthCountdown;
#pragma GCC unroll 2  // one carrier step per pair of frames when the LFO bends it
    for (int i = 0; i < n; ++i) {
        const float l = inL[i], r = inR[i];
        if constexpr (FM) {
            if (fmCountdown == 0) {
                const float bend = waveShape<LfoShape>(lfo) * s.lfoToFrequency + 2.0f;
                step = wrapStep(s.baseIncrement * 0.5f * bend);
                fmCountdown = kFmHold;
            }
            --fmCountdown;
        }
        if constexpr (DM) {
            if (depthCountdown == 0) {
                factor = (smoothShape<LfoShape>(lfo, s.bendWidth) - 1.0f) * 0.5f * s.lfoToDepth + 1.0f;
                depthCountdown = kDepthHold;
            }
            --depthCountdown;
            p.depthFactor[i] = factor;
        }
        p.phase[i] = osc;
        osc = advance(osc, step);
        // Input above the threshold holds the LFO at the start of its cycle.
        if (__builtin_expect((l > s.threshold) | (r > s.threshold), 0))
            lfo = -1.0f;
        else
            lfo = advance(lfo, s.lfoIncrement);
    }
    t = Track{osc, step, lfo, factor, fmCountdown, depthCountdown};
}

template <int OscShape, bool DM, bool Accumulate>
void modulate(const Pass& p, float depth, const float* left, const float* right, float* outL, float* outR, int n) {
    const float* __restrict phase = p.phase;
    const float* __restrict factor = p.depthFactor;
    const float dry = 1.0f - depth;
    for (int i = 0; i < n; ++i) {
        float carrier = waveShape<OscShape>(phase[i]) * depth;
        float dryGain = dry;
        if constexpr (DM) {
            carrier = carrier * factor[i];
            dryGain = 1.0f - depth * factor[i];
        }
        const float l = left[i], r = right[i];
        const float yL = dryGain * l + l * carrier;
        const float yR = dryGain * r + r * carrier;
        if constexpr (Accumulate) {
            const float oldL = outL[i], oldR = outR[i];
            outL[i] = oldL + yL;
            outR[i] = oldR + yR;
        } else {
            outL[i] = yL;
            outR[i] = yR;
        }
    }
}

using TrackFn = void (*)(Track&, const Settings&, const float*, const float*, int, Pass&);
using ModulateFn = void (*)(const Pass&, float, const float*, const float*, float*, float*, int);

template <bool FM, bool DM>
TrackFn trackFor(int lfoSlot) {
    static constexpr TrackFn table[] = {
        trackPhases<FM, DM, 0>, trackPhases<FM, DM, 1>, trackPhases<FM, DM, 2>, trackPhases<FM, DM, 3>,
        trackPhases<FM, DM, 4>, trackPhases<FM, DM, 5>, trackPhases<FM, DM, 6>, trackPhases<FM, DM, 7>,
    };
    return table[lfoSlot];
}

TrackFn selectTrack(bool fm, bool dm, int lfoShape) {
    const int slot = shapeSlot(lfoShape);
    if (fm && dm) return trackFor<true, true>(slot);
    if (fm) return trackFor<true, false>(slot);
    if (dm) return trackFor<false, true>(slot);
    return trackPhases<false, false, kSilentShape>;  // the LFO shape is not read
}

template <bool DM, bool Accumulate>
ModulateFn modulateFor(int oscSlot) {
    static constexpr ModulateFn table[] = {
        modulate<0, DM, Accumulate>, modulate<1, DM, Accumulate>, modulate<2, DM, Accumulate>,
        modulate<3, DM, Accumulate>, modulate<4, DM, Accumulate>, modulate<5, DM, Accumulate>,
        modulate<6, DM, Accumulate>, modulate<7, DM, Accumulate>,
    };
    return table[oscSlot];
}

}  // namespace

template <bool Accumulate>
void RingMod::run(float** inputs, float** outputs, VstInt32 sampleFrames) {
    if (sampleFrames <= 0 || !inputs || !outputs) return;
    const float* inL = inputs[0];
    const float* inR = inputs[1];
    float* outL = outputs[0];
    float* outR = outputs[1];
    if (!inL || !inR || !outL || !outR) return;

    // Both switches compare with a double: the float nearest 0.0001 lies below it.
    const bool fm = lfoToFrequency >= kRoutingOn;
    const bool dm = lfoToDepth >= kRoutingOn;
    const Settings s{baseIncrement,  wrapStep(lfoIncrement),
                     lfoToFrequency, lfoToDepth,
                     retriggerThreshold, static_cast<float>(0.02 * lfoFrequencyHz)};
    Track t{oscPhase, fm ? oscIncrement : wrapStep(baseIncrement), lfoPhase, 1.0f, 0, 0};
    const TrackFn track = selectTrack(fm, dm, lfoWaveformIndex);
    const ModulateFn mod = dm ? modulateFor<true, Accumulate>(shapeSlot(oscWaveformIndex))
                              : modulateFor<false, Accumulate>(shapeSlot(oscWaveformIndex));
    const float blockDepth = depth;

    Pass pass;
    for (VstInt32 done = 0; done < sampleFrames; done += kPassFrames) {
        const int n = sampleFrames - done < kPassFrames ? sampleFrames - done : kPassFrames;
        track(t, s, inL + done, inR + done, n, pass);
        mod(pass, blockDepth, inL + done, inR + done, outL + done, outR + done, n);
    }
    oscPhase = t.oscPhase;
    oscIncrement = t.oscIncrement;
    lfoPhase = t.lfoPhase;
}

void RingMod::process(float** inputs, float** outputs, VstInt32 sampleFrames) {
    run<true>(inputs, outputs, sampleFrames);
}

void RingMod::processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) {
    run<false>(inputs, outputs, sampleFrames);
}
