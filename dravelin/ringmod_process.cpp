// The signal path of RingMod. Without a depth LFO, frames go in groups of eight,
// two vectors of four (a block's last four frames may form a group of one). The
// phases of a group come in closed form, none from the frame before it. At a
// steady step, frame k's carrier phase is wrap(phase0 + k * step), taken from a
// 64-bit fixed-point count by exact sums; under a frequency-bending LFO the LFO's
// phases at the even frames come from the group's start, the carrier's steps
// from them, and the carrier's offsets from its start by a prefix scan in
// registers, the start carried from group to group in double. So the only
// dependency chain runs once a group, and rounding never accumulates. With a
// depth LFO, frames go four at a time, walked one by one. The carrier shape and
// the outputs are formed on vectors. The loop is compiled per carrier shape and
// routing, so it chooses nothing per frame.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dravelin/ringmod.h"
#include "dravelin/waveshape.h"

namespace {

using namespace dravelin;

// The pieces of a group, and a frame's walk, are inlined into their loops whatever
// their size: called, they would take their vectors through memory.
#define GROUP_PART inline __attribute__((always_inline))

constexpr int kLanes = 4;
constexpr int kGroup = 2 * kLanes;  // frames of a whole group
// A group's V vectors as the unsigned size that an array bound is.
template <int V>
constexpr std::size_t kVectors = V;
constexpr int kDepthHold = 10;  // frames an LFO depth factor is held
constexpr double kRoutingOn = 0.0001;

typedef float Float2 __attribute__((vector_size(8)));
typedef double Double2 __attribute__((vector_size(16)));
typedef std::uint64_t Count2 __attribute__((vector_size(16)));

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

// Phases from -1 to 3 taken into -1..1, as one frame's advance does.
inline Float4 wrapOnce(Float4 p) {
    return p - reinterpret_cast<Float4>((p > 1.0f) & reinterpret_cast<Mask4>(splat<Float4>(2.0f)));
}

// The same for two phases in double.
typedef long long Mask2 __attribute__((vector_size(16)));
inline Double2 wrapOnce(Double2 p) {
    return p - reinterpret_cast<Double2>((p > 1.0) & reinterpret_cast<Mask2>(Double2{2.0, 2.0}));
}

// Phases from -1 up taken down by whole cycles into -1..1, as advances frame by
// frame would: less 2n, n = ceil((p - 1) / 2) above 1. For p above 1 every
// operation here is exact, so a phase lands where the real numbers put it.
inline Float4 wrapWhole(Float4 p) {
    const Float4 half = (p - 1.0f) * 0.5f;
    const Float4 whole = __builtin_convertvector(__builtin_convertvector(half, Mask4), Float4);
    const Float4 n = whole + choose(half > whole, splat<Float4>(1.0f), splat<Float4>(0.0f));
    return p - 2.0f * choose(p > 1.0f, n, splat<Float4>(0.0f));
}

// `once` says the phases are at most 3, as they are unless steps come near a
// quarter of a cycle a frame.
GROUP_PART Float4 wrapPhases(Float4 p, bool once) { return __builtin_expect(once, 1) ? wrapOnce(p) : wrapWhole(p); }

// The same for a phase carried in double precision.
inline double wrapCarried(double p, bool once) {
    if (__builtin_expect(once, 1)) return p - (p > 1.0 ? 2.0 : 0.0);
    if (p <= 1.0) return p;
    const double half = (p - 1.0) * 0.5;
    const double whole = static_cast<double>(static_cast<std::int64_t>(half));  // steps are at most 2 a frame
    return p - 2.0 * (half > whole ? whole + 1.0 : whole);
}

// A steady step over a group: each frame's offset k * step from the group's first
// frame (one rounding each), and the advance over four and eight frames in double.
struct Stride {
    Float4 offset[2];  // frames 0-3, 4-7
    // The even frames' offsets in double: in a group of one vector frames 0 and 2
    // (twice); of two, frames 0 and 2, then 4 and 6.
    Double2 even[2][2];
    double span[2];  // over four frames, over eight
    float step;
    bool once;  // no phase of a group needs more than one wrap

    explicit Stride(float s)
        : even{{Double2{0.0, 2.0 * s}, Double2{0.0, 2.0 * s}}, {Double2{0.0, 2.0 * s}, Double2{4.0 * s, 6.0 * s}}},
          span{4.0 * s, 8.0 * s},
          step(s),
          once(8.0 * s <= 2.0) {
        for (int k = 0; k < kLanes; ++k) {
            offset[0][k] = static_cast<float>(k) * s;
            offset[1][k] = static_cast<float>(k + kLanes) * s;
        }
    }
};

// The LFO phase after a group of 4V frames: the steady advance from its start or,
// when input retriggers it, the advance from -1 over the frames after the last
// frame that did.
template <int V>
GROUP_PART double lfoAfter(double phase, const Stride& lfo, int hits) {
    if (__builtin_expect(hits == 0, 1)) return wrapCarried(phase + lfo.span[V - 1], lfo.once);
    const int last = 31 - __builtin_clz(static_cast<unsigned>(hits));
    return wrapCarried(-1.0 + (kLanes * V - 1 - last) * static_cast<double>(lfo.step), lfo.once);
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
    // Under a bending LFO, whose shapes lie within -1..1: every bent step lies in
    // 0..2, and also no group of eight frames needs a second wrap.
    bool bentInRange, bentOnce;
};

// The largest step a bending LFO can give, a little over, or infinity when a
// step can fall below 0 or is not a number.
inline double bentStepBound(float base, float lfoToFrequency) {
    const double amount = std::fabs(static_cast<double>(lfoToFrequency));
    if (!(base >= 0.0f) || !(amount <= 2.0)) return INFINITY;
    return base * 0.5 * (2.0 + amount) * 1.000001;  // the margin covers the rounding of float steps
}

// The oscillators' state, walked through a block.
struct Walk {
    std::uint64_t count, lfoCount;  // the phases' counts
    float osc;                      // carrier phase
    float step;                     // carrier step in use
    float lfo;                      // LFO phase
    float factor;                   // depth factor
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
};

// The phases carried from group to group: the carrier's as a count at a steady
// step, in double under a bending LFO; and the carrier step last taken.
struct Carried {
    std::uint64_t count;
    double osc, lfo;
    float step;
    int lastHit;  // at a steady step: the block's last frame whose input retriggered the LFO, or -1
};

// The count of a phase from -1 to 1 (1 and -1 are one point of the cycle).
inline std::uint64_t countOf(double phase) {
    if (phase >= 1.0) phase -= 2.0;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(phase * 9223372036854775808.0));  // 2^63
}

// A count's phase in double, from -1 to 1 with a cycle's end at 1; when the phase
// kept in float is not its rounding (after a suspend: -1, which is the end's
// point), that phase.
inline double phaseOfCount(std::uint64_t count, float kept) {
    const double phase = -static_cast<double>(static_cast<std::int64_t>(0 - count)) * (1.0 / 9223372036854775808.0);
    return static_cast<float>(phase) == kept ? phase : static_cast<double>(kept);
}

// The count of a step from 0 to 2.
inline std::uint64_t countOfStep(float step) {
    return step >= 2.0f ? 0 : static_cast<std::uint64_t>(static_cast<double>(step) * 9223372036854775808.0);
}

constexpr std::uint64_t kHalfUnit = std::uint64_t{1} << 31;  // half of the count's 32-bit rounding unit
constexpr float kPhaseOfHigh = 1.0f / 2147483648.0f;         // 2^-31: the top 32 bits of a count to a phase

// A count's phase as float: rounded to the nearest 2^-31, then to float, and as
// the frame-by-frame walk keeps it, in -1..1 with a cycle's end at 1 (its phases
// pass 1 only to come back by 2). Counting down from the negated count gives that
// end: a count of -1 negates to itself, whose phase, negated, is 1. `down` is the
// negated count plus half a unit; 0 - x makes a phase of 0 positive.
inline float phaseOfDown(std::uint64_t down) {
    return 0.0f - static_cast<float>(static_cast<std::int32_t>(down >> 32)) * kPhaseOfHigh;
}

inline float phaseOfCount(std::uint64_t count) { return phaseOfDown(kHalfUnit - count); }

// The same for four frames, two counts in each of `a` and `b`.
inline Float4 phasesOfDown(Count2 a, Count2 b) {
    const Mask4 high = __builtin_shufflevector(reinterpret_cast<Mask4>(a), reinterpret_cast<Mask4>(b), 1, 3, 5, 7);
    return 0.0f - __builtin_convertvector(high, Float4) * kPhaseOfHigh;
}

// A steady carrier step over a group: for frames k = 0..7 in pairs, half a unit
// less k steps, the counts that phasesOfDown takes from the negated group start.
struct CountStride {
    Count2 down[kGroup / 2];
    std::uint64_t step;

    explicit CountStride(float s) : step(countOfStep(s)) {
        for (int k = 0; k < kGroup; ++k) down[k / 2][k % 2] = kHalfUnit - static_cast<std::uint64_t>(k) * step;
    }
};

// The carrier phases of a group of V vectors at a steady step.
template <int V>
GROUP_PART void steadyPhases(std::uint64_t& count, const CountStride& osc, Float4 (&phase)[kVectors<V>]) {
    const Count2 start = Count2{} - count;
    for (int v = 0; v < V; ++v) phase[v] = phasesOfDown(start + osc.down[2 * v], start + osc.down[2 * v + 1]);
    count += osc.step * (kLanes * V);
}

// The carrier phases of a group of V vectors under a bending LFO. The group starts
// on an even frame of the block, so its steps are those its even frames take from
// the LFO, each held for two frames. An even frame's offset from the group's start
// is the sum of the steps before it, by a prefix scan; an odd frame's is one step
// more. The group's whole advance is summed in double for the carried phase.
template <int V>
GROUP_PART void bentPhases(Carried& c, const Settings& s, const Stride& lfo, int hits,
                           Float4 (&phase)[kVectors<V>]) {
    constexpr int kFrames = kLanes * V;
    // The LFO at the even frames, each phase rounded once from its value in double:
    // the steps are sensitive to it. With one vector, lanes 2 and 3 repeat 0 and 1.
    Float4 lfoEven;
    if (__builtin_expect(hits == 0, 1)) {
        Double2 even[2] = {};
        for (int pair = 0; pair < 2; ++pair) {
            even[pair] = c.lfo + lfo.even[V - 1][pair];
            if (__builtin_expect(lfo.once, 1)) {
                even[pair] = wrapOnce(even[pair]);
            } else {
                for (int k = 0; k < 2; ++k) even[pair][k] = wrapCarried(even[pair][k], false);
            }
        }
        lfoEven = __builtin_shufflevector(__builtin_convertvector(even[0], Float2),
                                          __builtin_convertvector(even[1], Float2), 0, 1, 2, 3);
    } else {
        double at = c.lfo;
        for (int k = 0; k < kFrames; k += 2) {
            lfoEven[k / 2] = static_cast<float>(at);
            for (int j = k; j < k + 2; ++j) at = (hits >> j) & 1 ? -1.0 : wrapCarried(at + lfo.step, lfo.once);
        }
        if constexpr (V == 1) lfoEven = __builtin_shufflevector(lfoEven, lfoEven, 0, 1, 0, 1);
    }
    c.lfo = lfoAfter<V>(c.lfo, lfo, hits);

    const Float4 bent = Walk::bentStep(s, lfoEven);
    const Float4 steps = s.bentInRange ? bent : wrapSteps(bent);  // frames 0, 2, 4, 6
    const Float4 pairs = steps + steps;                           // each over its two frames
    const Float4 zero{};
    Float4 even = __builtin_shufflevector(zero, pairs, 0, 4, 5, 6);  // 0, p0, p1, p2
    even += __builtin_shufflevector(zero, even, 0, 0, 5, 6);         // 0, p0, p0+p1, p1+p2
    even += __builtin_shufflevector(zero, even, 0, 0, 0, 5);         // 0, p0, p0+p1, p0+p1+p2
    const Float4 odd = even + steps;
    double total;
    if constexpr (V == 2) {
        const Double2 sums = __builtin_convertvector(__builtin_shufflevector(pairs, pairs, 0, 1), Double2) +
                             __builtin_convertvector(__builtin_shufflevector(pairs, pairs, 2, 3), Double2);
        total = sums[0] + sums[1];
    } else {
        total = static_cast<double>(pairs[0]) + static_cast<double>(pairs[1]);
    }
    // The largest offset is the last odd frame's; at most 2, no phase needs a second wrap.
    const bool once = s.bentOnce || (odd[2 * V - 1] <= 2.0f && total <= 2.0);
    const Float4 start = splat<Float4>(static_cast<float>(c.osc));
    const Float4 evenPhase = wrapPhases(start + even, once);
    const Float4 oddPhase = wrapPhases(start + odd, once);
    phase[0] = __builtin_shufflevector(evenPhase, oddPhase, 0, 4, 1, 5);
    if constexpr (V == 2) phase[1] = __builtin_shufflevector(evenPhase, oddPhase, 2, 6, 3, 7);
    c.osc = wrapCarried(c.osc + total, once);
    c.step = steps[2 * V - 1];
}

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

// The outputs of four frames from frame i.
template <int OscShape, bool Acc>
GROUP_PART void emit4(const Settings& s, Float4 phase, Float4 l, Float4 r, float* outL, float* outR, int i) {
    Float4 yL, yR;
    modulate<OscShape, false>(s, phase, splat<Float4>(1.0f), l, r, yL, yR);
    if constexpr (Acc) {
        yL = load4(outL + i) + yL;
        yR = load4(outR + i) + yR;
    }
    store4(outL + i, yL);
    store4(outR + i, yR);
}

// The frames of V vectors whose input retriggers the LFO, bit k for frame k.
template <int V>
GROUP_PART int hitFrames(const Settings& s, const Float4 (&l)[kVectors<V>], const Float4 (&r)[kVectors<V>]) {
    int hits = 0;
    for (int v = 0; v < V; ++v) hits |= bits((l[v] > s.threshold) | (r[v] > s.threshold)) << (kLanes * v);
    return hits;
}

// The carrier phases of the V vectors of frames from frame i. The block's first
// frame (`First`: this group's) takes the phase the block starts from as it is:
// -1 after a suspend, where a count has only 1. At a steady step the LFO only has
// to know its last retrigger, for its phase at the block's end.
template <bool FM, int V, bool First>
GROUP_PART void groupPhases(Carried& c, const Settings& s, const CountStride& osc, const Stride& lfo,
                            const Float4 (&l)[kVectors<V>], const Float4 (&r)[kVectors<V>], int i, float firstPhase,
                            Float4 (&phase)[kVectors<V>]) {
    Mask4 any{};
    for (int v = 0; v < V; ++v) any |= (l[v] > s.threshold) | (r[v] > s.threshold);
    const int hits = __builtin_expect(bits(any) == 0, 1) ? 0 : hitFrames<V>(s, l, r);
    if constexpr (FM) {
        bentPhases<V>(c, s, lfo, hits, phase);
    } else {
        steadyPhases<V>(c.count, osc, phase);
        if constexpr (First) phase[0][0] = firstPhase;
        if (__builtin_expect(hits != 0, 0)) c.lastHit = i + 31 - __builtin_clz(static_cast<unsigned>(hits));
    }
}

// The inputs of the V vectors of frames from frame i.
template <int V>
GROUP_PART void loadGroup(const float* inL, const float* inR, int i, Float4 (&l)[kVectors<V>],
                          Float4 (&r)[kVectors<V>]) {
    for (int v = 0; v < V; ++v) {
        l[v] = load4(inL + i + kLanes * v);
        r[v] = load4(inR + i + kLanes * v);
    }
}

// The outputs of the V vectors of frames from frame i.
template <int OscShape, bool Acc, int V>
GROUP_PART void groupOutputs(const Settings& s, const Float4 (&phase)[kVectors<V>], const Float4 (&l)[kVectors<V>],
                             const Float4 (&r)[kVectors<V>], float* outL, float* outR, int i) {
    for (int v = 0; v < V; ++v) emit4<OscShape, Acc>(s, phase[v], l[v], r[v], outL, outR, i + kLanes * v);
}

// Both for the V vectors of frames from frame i.
template <int OscShape, bool FM, bool Acc, int V, bool First>
GROUP_PART void group(Carried& c, const Settings& s, const CountStride& osc, const Stride& lfo, const float* inL,
                      const float* inR, float* outL, float* outR, int i, float firstPhase) {
    Float4 l[kVectors<V>], r[kVectors<V>], phase[kVectors<V>];
    loadGroup<V>(inL, inR, i, l, r);
    groupPhases<FM, V, First>(c, s, osc, lfo, l, r, i, firstPhase, phase);
    groupOutputs<OscShape, Acc, V>(s, phase, l, r, outL, outR, i);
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

// Without a depth LFO: groups of eight frames, then one of four, then the last
// few frames one at a time.
template <int OscShape, bool FM, bool Acc>
void runGroups(Walk& walk, const Settings& settings, const float* inL, const float* inR, float* outL, float* outR,
               int n) {
    // Local copies: stores to the outputs cannot change them, so they stay in registers.
    const Settings s = settings;
    const CountStride osc(walk.step);
    const Stride lfo(s.lfoIncrement);
    const double lfoStart = phaseOfCount(walk.lfoCount, walk.lfo);
    Carried c{walk.count, phaseOfCount(walk.count, walk.osc), lfoStart, walk.step, -1};
    const float first = walk.osc;
    int i = 0;
    if constexpr (FM) {
        // The path from an LFO value to an output is long: the oscillators run one
        // group ahead of the outputs, so that the two halves overlap.
        if (kGroup <= n) {
            Float4 l[2], r[2], next[2];
            loadGroup<2>(inL, inR, 0, l, r);
            groupPhases<true, 2, true>(c, s, osc, lfo, l, r, 0, first, next);
            for (; i + kGroup <= n; i += kGroup) {
                const Float4 ready[2] = {next[0], next[1]};
                if (i + 2 * kGroup <= n) {
                    loadGroup<2>(inL, inR, i + kGroup, l, r);
                    groupPhases<true, 2, false>(c, s, osc, lfo, l, r, i + kGroup, first, next);
                }
                loadGroup<2>(inL, inR, i, l, r);
                groupOutputs<OscShape, Acc, 2>(s, ready, l, r, outL, outR, i);
            }
        }
    } else {
        if (kGroup <= n) {
            group<OscShape, false, Acc, 2, true>(c, s, osc, lfo, inL, inR, outL, outR, 0, first);
            i = kGroup;
        }
        for (; i + kGroup <= n; i += kGroup)
            group<OscShape, false, Acc, 2, false>(c, s, osc, lfo, inL, inR, outL, outR, i, first);
    }
    if (i + kLanes <= n) {
        if (i == 0)
            group<OscShape, FM, Acc, 1, true>(c, s, osc, lfo, inL, inR, outL, outR, i, first);
        else
            group<OscShape, FM, Acc, 1, false>(c, s, osc, lfo, inL, inR, outL, outR, i, first);
        i += kLanes;
    }
    // The last few frames one at a time, from the carried phases.
    for (; i < n; ++i) {
        const float l = inL[i], r = inR[i];
        float phase;
        if constexpr (FM) {
            if ((i & 1) == 0) c.step = wrapStep(Walk::bentStep(s, static_cast<float>(c.lfo)));
            phase = static_cast<float>(c.osc);
            c.osc = wrapCarried(c.osc + c.step, true);
        } else {
            phase = i == 0 ? first : phaseOfCount(c.count);
            c.count += osc.step;
        }
        const bool hit = l > s.threshold || r > s.threshold;
        if constexpr (FM) {
            c.lfo = hit ? -1.0 : wrapCarried(c.lfo + lfo.step, true);
        } else if (hit) {
            c.lastHit = i;
        }
        float yL, yR;
        modulate<OscShape, false>(s, phase, 1.0f, l, r, yL, yR);
        if constexpr (Acc) {
            yL = outL[i] + yL;
            yR = outR[i] + yR;
        }
        outL[i] = yL;
        outR[i] = yR;
    }
    Walk w = walk;
    if constexpr (FM) {
        w.count = countOf(c.osc);
        w.osc = static_cast<float>(c.osc);
        w.step = c.step;
    } else {
        w.count = c.count;
        w.osc = phaseOfCount(c.count);
        // The LFO's steady advance over the frames after its last retrigger, or all.
        const double from = c.lastHit < 0 ? lfoStart : -1.0;
        c.lfo = wrapCarried(from + (n - 1 - c.lastHit) * static_cast<double>(lfo.step), false);
    }
    w.lfoCount = countOf(c.lfo);
    w.lfo = static_cast<float>(c.lfo);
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
    w.count = countOf(w.osc);
    w.lfoCount = countOf(w.lfo);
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

void RingMod::process(float** inputs, float** outputs, VstInt32 sampleFrames) {
    run(true, inputs, outputs, sampleFrames);
}

void RingMod::processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) {
    run(false, inputs, outputs, sampleFrames);
}
