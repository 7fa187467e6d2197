// The signal path of RingMod. Without a depth LFO, frames go in groups of eight,
// two vectors of four (a block's last four frames may form a group of one). The
// LFO phase, and the carrier phase at a steady step, are walked frame by frame:
// each group is one chain of additions, checked for a wrap once at its end. Under
// a frequency-bending LFO the carrier's steps depend only on the LFO, so a
// group's steps are formed together and their running sum taken by a prefix scan
// in registers; the carried phase takes two additions a group. With a depth LFO,
// frames go four at a time, walked one by one. The carrier shape and the outputs
// are formed on vectors. The loop is compiled per carrier shape and routing, so
// it chooses nothing per frame.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "dravelin/ringmod.h"
#include "dravelin/waveshape.h"

namespace {

using namespace dravelin;

// The pieces of a group, and a frame's walk, are inlined into their loops whatever
// their size: called, they would take their vectors through memory.
#define GROUP_PART inline __attribute__((always_inline))

constexpr int kLanes = 4;
// Array bounds for a group of V vectors, its vectors and its frames, as the
// unsigned sizes that bounds are.
template <int V>
constexpr std::size_t kGroupVectors = V;
template <int V>
constexpr std::size_t kGroupFrames = std::size_t{kLanes} * V;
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

// The lanes of a mask as four bits, lane 0 the lowest.
inline int bits(Mask4 m) { return __builtin_ia32_movmskps(reinterpret_cast<Float4>(m)); }

template <int Lane>
inline Float4 broadcast(Float4 v) {
    return __builtin_shufflevector(v, v, Lane, Lane, Lane, Lane);
}

// Phases from -1 to 3 taken into -1..1, as one frame's advance does.
inline Float4 wrapOnce(Float4 p) { return p - choose(p > 1.0f, splat<Float4>(2.0f), splat<Float4>(0.0f)); }

// Phases from -1 up taken down by whole cycles into -1..1; `once` says they are
// below 3, as they are unless steps come near a cycle a frame.
GROUP_PART Float4 wrapPhases(Float4 p, bool once) {
    p = wrapOnce(p);
    if (__builtin_expect(!once, 0)) {
        while (bits(p > 1.0f)) p = wrapOnce(p);
    }
    return p;
}

// The phases of the 4V frames from `phase` at a steady step, exactly as frame by
// frame advances; `phase` moves past them. Steps are never negative, so when the
// last sum has not passed 1 none has, and one check covers the group.
template <int V>
GROUP_PART void walk(float& phase, float step, float (&out)[kGroupFrames<V>]) {
    float p[kGroupFrames<V> + 1];
    p[0] = phase;
#pragma GCC unroll 8
    for (int k = 0; k < kLanes * V; ++k) p[k + 1] = p[k] + step;
    if (__builtin_expect(p[kLanes * V] > 1.0f, 0)) {
        for (int k = 0; k < kLanes * V; ++k) p[k + 1] = advance(p[k], step);
    }
    phase = p[kLanes * V];
#pragma GCC unroll 8
    for (int k = 0; k < kLanes * V; ++k) out[k] = p[k];
}

// The same, as vectors of four frames.
template <int V>
GROUP_PART void walk(float& phase, float step, Float4 (&out)[kGroupVectors<V>]) {
    float p[kGroupFrames<V>];
    walk<V>(phase, step, p);
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) out[v] = Float4{p[4 * v], p[4 * v + 1], p[4 * v + 2], p[4 * v + 3]};
}

// The LFO's phases when input in the `hit` lanes holds it at the start of its cycle.
template <int V>
GROUP_PART void walkRetriggered(float& phase, float step, const Mask4 (&hit)[kGroupVectors<V>],
                                float (&out)[kGroupFrames<V>]) {
    for (int k = 0; k < kLanes * V; ++k) {
        out[k] = phase;
        phase = hit[k / kLanes][k % kLanes] ? -1.0f : advance(phase, step);
    }
}

// wrapStep on each lane; steps from 0 to 2, the usual ones, pass at once.
GROUP_PART Float4 wrapSteps(Float4 s) {
    if (__builtin_expect(bits((s >= 0.0f) & (s <= 2.0f)) == 0xF, 1)) return s;
    for (int k = 0; k < kLanes; ++k) s[k] = wrapStep(s[k]);
    return s;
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
};

// The oscillators' state, walked through a block.
struct Walk {
    float osc;     // carrier phase
    float step;    // carrier step in use
    float lfo;     // LFO phase
    float factor;  // depth factor
    int depthCountdown;

    // The carrier step the LFO value `lfo` bends to, on one frame or four.
    template <typename T>
    static T bentStep(const Settings& s, T lfo) {
        return s.baseIncrement * 0.5f * (lfoShape(s.lfoSlot, lfo) * s.lfoToFrequency + 2.0f);
    }

    float depthFactor(const Settings& s, float lfoValue) const {
        return (smoothLfoShape(s.lfoSlot, lfoValue, s.bendWidth) - 1.0f) * 0.5f * s.lfoToDepth + 1.0f;
    }

    // Frame i of the block, one at a time: answers the carrier phase it uses and
    // leaves its depth factor in `factor`. The LFO is read before this frame's
    // retrigger or advance.
    template <bool FM, bool DM>
    GROUP_PART float frame(const Settings& s, int i, bool retrigger) {
        if constexpr (FM) {
            if ((i & 1) == 0) step = wrapStep(bentStep(s, lfo));  // frames 0, 2, 4 ... of the block, held for two
        }
        if constexpr (DM) {
            if (depthCountdown == 0) {
                factor = depthFactor(s, lfo);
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

    // The carrier phases of a group under a bending LFO. The group starts on an
    // even frame of the block, so the steps are those its even frames take from
    // the LFO (`lfoPhases`), each held for two frames. An even frame's phase is
    // the sum of the steps before it, by a prefix scan, added to the phase at the
    // start of its four frames; an odd frame's is one step on from the frame
    // before. The same as the frame-by-frame walk but for rounding.
    template <int V>
    GROUP_PART void bentPhases(const Settings& s, const float (&lfoPhases)[kGroupFrames<V>],
                               Float4 (&phase)[kGroupVectors<V>]) {
        // A group of one vector has two even frames: lanes 2 and 3 repeat them.
        const Float4 even{lfoPhases[0], lfoPhases[2], lfoPhases[4 % (kLanes * V)], lfoPhases[6 % (kLanes * V)]};
        const Float4 steps = wrapSteps(bentStep(s, even));  // frames 0, 2, 4, 6
        const Float4 pairs = steps + steps;                 // each over its two frames
        const Float4 fours = pairs +
                             __builtin_shufflevector(pairs, pairs, 1, 0, 3, 2);  // lanes 0, 2: frames 0-3, 4-7
        const bool once = bits(fours <= 2.0f) == 0xF;
        const Float4 start = splat<Float4>(osc);
        const Float4 middle = wrapPhases(start + broadcast<0>(fours), once);  // frame 4
        const Float4 evenPhase = wrapPhases(__builtin_shufflevector(start, middle, 0, 1, 4, 5) +
                                                __builtin_shufflevector(Float4{}, pairs, 0, 4, 0, 6),
                                            once);
        const Float4 oddPhase = wrapOnce(evenPhase + steps);
        phase[0] = __builtin_shufflevector(evenPhase, oddPhase, 0, 4, 1, 5);
        if constexpr (V == 2) {
            phase[V - 1] = __builtin_shufflevector(evenPhase, oddPhase, 2, 6, 3, 7);
            osc = wrapPhases(middle + broadcast<2>(fours), once)[0];
            step = steps[3];
        } else {
            osc = middle[0];
            step = steps[1];
        }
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

// The carrier phases of a group of V vectors of frames, ready for its outputs.
template <int V>
struct Ready {
    Float4 phase[kGroupVectors<V>];
};

// The oscillators' part of the V vectors of frames from frame i.
template <bool FM, int V>
GROUP_PART void prepare(Walk& w, const Settings& s, const float* inL, const float* inR, int i, Ready<V>& g) {
    Mask4 hit[kGroupVectors<V>];
    int hits = 0;
    for (int v = 0; v < V; ++v) {
        hit[v] = (load4(inL + i + kLanes * v) > s.threshold) | (load4(inR + i + kLanes * v) > s.threshold);
        hits |= bits(hit[v]);
    }
    float lfo[kGroupFrames<V>];
    if (__builtin_expect(hits == 0, 1)) {
        walk<V>(w.lfo, s.lfoIncrement, lfo);
    } else {
        walkRetriggered<V>(w.lfo, s.lfoIncrement, hit, lfo);
    }
    if constexpr (FM) {
        w.bentPhases<V>(s, lfo, g.phase);
    } else {
        walk<V>(w.osc, w.step, g.phase);
    }
}

// The outputs of the V vectors of frames from frame i.
template <int OscShape, bool Acc, int V>
GROUP_PART void emit(const Settings& s, const Ready<V>& g, const float* inL, const float* inR, float* outL,
                     float* outR, int i) {
    for (int v = 0; v < V; ++v) {
        const int at = i + kLanes * v;
        Float4 yL, yR;
        modulate<OscShape, false>(s, g.phase[v], splat<Float4>(1.0f), load4(inL + at), load4(inR + at), yL, yR);
        if constexpr (Acc) {
            yL = load4(outL + at) + yL;
            yR = load4(outR + at) + yR;
        }
        store4(outL + at, yL);
        store4(outR + at, yR);
    }
}

// Frames i to n - 1 one at a time.
template <int OscShape, bool FM, bool DM, bool Acc>
GROUP_PART void frameByFrame(Walk& w, const Settings& s, const float* inL, const float* inR, float* outL,
                             float* outR, int i, int n) {
    for (; i < n; ++i) {
        const float l = inL[i], r = inR[i];
        const float phase = w.frame<FM, DM>(s, i, l > s.threshold || r > s.threshold);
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

// Without a depth LFO: groups of eight frames, the oscillators one group ahead
// of the outputs, as the path from an LFO value to an output is long and its two
// halves overlap this way.
template <int OscShape, bool FM, bool Acc>
void runGroups(Walk& walk, const Settings& settings, const float* inL, const float* inR, float* outL, float* outR,
               int n) {
    // Local copies: stores to the outputs cannot change them, so they stay in registers.
    const Settings s = settings;
    Walk w = walk;
    constexpr int kGroup = 2 * kLanes;
    int i = 0;
    if (n >= kGroup) {
        Ready<2> next;
        prepare<FM, 2>(w, s, inL, inR, 0, next);
        for (; i + kGroup <= n; i += kGroup) {
            const Ready<2> ready = next;
            if (i + 2 * kGroup <= n) prepare<FM, 2>(w, s, inL, inR, i + kGroup, next);
            emit<OscShape, Acc, 2>(s, ready, inL, inR, outL, outR, i);
        }
    }
    if (i + kLanes <= n) {
        Ready<1> four;
        prepare<FM, 1>(w, s, inL, inR, i, four);
        emit<OscShape, Acc, 1>(s, four, inL, inR, outL, outR, i);
        i += kLanes;
    }
    frameByFrame<OscShape, FM, false, Acc>(w, s, inL, inR, outL, outR, i, n);
    walk = w;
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
        const Float4 l = load4(inL + i), r = load4(inR + i);
        const Mask4 hit = (l > s.threshold) | (r > s.threshold);
        Float4 phase, factor;
        if (__builtin_expect(bits(hit) == 0, 1)) {  // the LFO's walk then has no choice in it
#pragma GCC unroll 4
            for (int k = 0; k < kLanes; ++k) {
                phase[k] = w.frame<FM, true>(s, i + k, false);
                factor[k] = w.factor;
            }
        } else {
#pragma GCC unroll 4
            for (int k = 0; k < kLanes; ++k) {
                phase[k] = w.frame<FM, true>(s, i + k, hit[k] != 0);
                factor[k] = w.factor;
            }
        }
        Float4 yL, yR;
        modulate<OscShape, true>(s, phase, factor, l, r, yL, yR);
        if constexpr (Acc) {
            yL = load4(outL + i) + yL;
            yR = load4(outR + i) + yR;
        }
        store4(outL + i, yL);
        store4(outR + i, yR);
    }
    frameByFrame<OscShape, FM, true, Acc>(w, s, inL, inR, outL, outR, i, n);
    walk = w;
}

template <int OscShape, bool FM, bool DM, bool Acc>
void runBlock(Walk& walk, const Settings& s, const float* inL, const float* inR, float* outL, float* outR, int n) {
    if constexpr (DM) {
        runFrames<OscShape, FM, Acc>(walk, s, inL, inR, outL, outR, n);
    } else {
        runGroups<OscShape, FM, Acc>(walk, s, inL, inR, outL, outR, n);
    }
}

using BlockFn = void (*)(Walk&, const Settings&, const float*, const float*, float*, float*, int);

template <bool FM, bool DM, bool Acc>
BlockFn blockFor(int oscSlot) {
    static constexpr BlockFn table[] = {
        runBlock<0, FM, DM, Acc>, runBlock<1, FM, DM, Acc>, runBlock<2, FM, DM, Acc>, runBlock<3, FM, DM, Acc>,
        runBlock<4, FM, DM, Acc>, runBlock<5, FM, DM, Acc>, runBlock<6, FM, DM, Acc>, runBlock<7, FM, DM, Acc>,
    };
    return table[oscSlot];
}

template <bool Acc>
BlockFn blockFor(bool fm, bool dm, int oscSlot) {
    if (fm) return dm ? blockFor<true, true, Acc>(oscSlot) : blockFor<true, false, Acc>(oscSlot);
    return dm ? blockFor<false, true, Acc>(oscSlot) : blockFor<false, false, Acc>(oscSlot);
}

// The accumulating entry is compiled apart too, so no frame asks which entry it serves.
BlockFn selectBlock(bool accumulate, bool fm, bool dm, int oscShape) {
    const int slot = shapeSlot(oscShape);
    return accumulate ? blockFor<true>(fm, dm, slot) : blockFor<false>(fm, dm, slot);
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
    const Settings s{baseIncrement, wrapStep(lfoIncrement),     lfoToFrequency,
                     lfoToDepth,    retriggerThreshold,         static_cast<float>(0.02 * lfoFrequencyHz),
                     depth,         shapeSlot(lfoWaveformIndex)};
    Walk walk{oscPhase, fm ? oscIncrement : wrapStep(baseIncrement), lfoPhase, 1.0f, 0};
    selectBlock(accumulate, fm, dm, oscWaveformIndex)(walk, s, inL, inR, outL, outR, sampleFrames);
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
