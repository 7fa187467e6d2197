// The loops of RingModCore's signal path without a depth LFO, for a vector of W
// frames: W = 4 in every build, W = 8 where the file is built for AVX2
// (ringmod_process_avx2.cpp). Both give the same values: a lane computes what the
// same frame computes in the other, in the same order.
//
// Frames go in groups of eight (a block's last four frames may form a group of
// one). The phases of a group come in closed form, none from the frame before
// it. At a steady step, frame k's carrier phase is wrap(phase0 + k * step), taken
// from a 64-bit fixed-point count by exact sums. Under a frequency-bending LFO a
// chunk of frames goes in two passes: the LFO's phases at the even frames come
// from each group's start, the carrier's steps from them, and the carrier's
// offsets from the group's start by a prefix scan in registers; then each phase
// is the group's start, carried from group to group in double, plus its offset.
// So the only dependency chains run once a group, and rounding never
// accumulates. The carrier shape and the outputs are formed on vectors; each
// loop is compiled per carrier shape, so it chooses nothing per frame.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __AVX2__
#include <immintrin.h>
#endif

#include "dravelin/core/ringmod_block.h"
#include "dravelin/core/waveshape.h"

namespace dravelin {
namespace {

// The pieces of a group, and a frame's walk, are inlined into their loops whatever
// their size: called, they would take their vectors through memory.
#define GROUP_PART inline __attribute__((always_inline))

constexpr int kLanes = 4;
constexpr int kGroup = 2 * kLanes;  // frames of a whole group

typedef float Float2 __attribute__((vector_size(8)));
typedef double Double2 __attribute__((vector_size(16)));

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

// Vectors of frames to and from the buffers, which need no alignment.
template <typename V = Float4>
inline V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
inline void store(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// The lanes of a mask as four bits, lane 0 the lowest.
inline int bits(Mask4 m) { return __builtin_ia32_movmskps(reinterpret_cast<Float4>(m)); }
#ifdef __AVX2__
inline int bits(Mask8 m) { return __builtin_ia32_movmskps256(reinterpret_cast<Float8>(m)); }
#endif

// The mask type of a float vector's comparisons.
template <typename T>
using MaskOf = decltype(T{} > T{});

// Phases from -1 to 3 taken into -1..1, as one frame's advance does.
template <typename T>
inline T wrapOnce(T p) {
    return p - reinterpret_cast<T>((p > 1.0f) & reinterpret_cast<MaskOf<T>>(splat<T>(2.0f)));
}

// The same for two phases in double.
typedef long long Mask2 __attribute__((vector_size(16)));
inline Double2 wrapOnce(Double2 p) {
    return p - reinterpret_cast<Double2>((p > 1.0) & reinterpret_cast<Mask2>(Double2{2.0, 2.0}));
}
#ifdef __AVX2__
typedef double Double4 __attribute__((vector_size(32)));
typedef long long Mask4x64 __attribute__((vector_size(32)));
inline Double4 wrapOnce(Double4 p) {
    return p - reinterpret_cast<Double4>((p > 1.0) & reinterpret_cast<Mask4x64>(Double4{2.0, 2.0, 2.0, 2.0}));
}
#endif

// Phases from -1 up taken down by whole cycles into -1..1, as advances frame by
// frame would: less 2n, n = ceil((p - 1) / 2) above 1. For p above 1 every
// operation here is exact, so a phase lands where the real numbers put it.
template <typename T>
inline T wrapWhole(T p) {
    const T half = (p - 1.0f) * 0.5f;
    const T whole = __builtin_convertvector(__builtin_convertvector(half, MaskOf<T>), T);
    const T n = whole + choose(half > whole, splat<T>(1.0f), splat<T>(0.0f));
    return p - 2.0f * choose(p > 1.0f, n, splat<T>(0.0f));
}

// `once` says the phases are at most 3, as they are unless steps come near a
// quarter of a cycle a frame.
template <typename T>
GROUP_PART T wrapPhases(T p, bool once) {
    return __builtin_expect(once, 1) ? wrapOnce(p) : wrapWhole(p);
}

// The same for a phase carried in double precision.
inline double wrapCarried(double p, bool once) {
    if (__builtin_expect(once, 1)) return p - (p > 1.0 ? 2.0 : 0.0);
    if (p <= 1.0) return p;
    const double half = (p - 1.0) * 0.5;
    const double whole = static_cast<double>(static_cast<std::int64_t>(half));  // steps are at most 2 a frame
    return p - 2.0 * (half > whole ? whole + 1.0 : whole);
}

// The LFO's steady step over a group: the even frames' offsets from the group's
// first frame, and the advance over four and eight frames, in double.
struct Stride {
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
          once(8.0 * s <= 2.0) {}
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
template <typename T>
GROUP_PART T wrapSteps(T s) {
    constexpr int kCount = sizeof(T) / sizeof(float);
    if (__builtin_expect(bits((s >= 0.0f) & (s <= 2.0f)) == (1 << kCount) - 1, 1)) return s;
    for (int k = 0; k < kCount; ++k) s[k] = wrapStep(s[k]);
    return s;
}

// The carrier step the LFO value L bends to, on one frame or four.
template <typename T>
inline T bentStepOf(const Settings& s, T L) {
    return s.baseIncrement * 0.5f * (L * s.lfoToFrequency + 2.0f);
}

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

// The vector of W frames, and its lanes as signed and unsigned 32-bit integers.
typedef unsigned Lanes4 __attribute__((vector_size(16)));
template <int W>
struct Wide {
    typedef Float4 Vec;
    typedef Mask4 Ints;
    typedef Lanes4 Words;
};
#ifdef __AVX2__
typedef unsigned Lanes8 __attribute__((vector_size(32)));
template <>
struct Wide<8> {
    typedef Float8 Vec;
    typedef Mask8 Ints;
    typedef Lanes8 Words;
};
#endif
template <int W>
constexpr std::size_t kVecs = kGroup / W;  // vectors of a group

// The last frame whose input retriggers the LFO (a sample above the threshold on
// either channel), or -1. Read before any output is written: the outputs may be
// the inputs' own buffers. Most blocks have none, which a running maximum of the
// inputs tells at once; the maximum passes over a NaN, which never retriggers.
template <int W>
inline int lastRetrigger(float threshold, const float* inL, const float* inR, int n) {
    typedef typename Wide<W>::Vec Vec;
    Vec peakL = splat<Vec>(-INFINITY), peakR = peakL;
    int i = 0;
    for (; i + W <= n; i += W) {
        // MAXPS answers its second operand when the first is a NaN.
        if constexpr (W == 4) {
            peakL = __builtin_ia32_maxps(load<Vec>(inL + i), peakL);
            peakR = __builtin_ia32_maxps(load<Vec>(inR + i), peakR);
        } else {
#ifdef __AVX2__
            peakL = __builtin_ia32_maxps256(load<Vec>(inL + i), peakL);
            peakR = __builtin_ia32_maxps256(load<Vec>(inR + i), peakR);
#endif
        }
    }
    bool any = false;
    for (int k = 0; k < W; ++k) any = any || peakL[k] > threshold || peakR[k] > threshold;
    for (; i < n; ++i) any = any || inL[i] > threshold || inR[i] > threshold;
    if (__builtin_expect(!any, 1)) return -1;
    int last = n - 1;
    while (!(inL[last] > threshold || inR[last] > threshold)) --last;
    return last;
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

// The outputs of a vector of frames from frame i, or of frame i alone.
template <int OscShape, bool Acc, typename V>
GROUP_PART void emit(const Settings& s, V phase, const float* inL, const float* inR, float* outL, float* outR,
                     int i) {
    V l, r, yL, yR;
    if constexpr (sizeof(V) == sizeof(float)) {
        l = inL[i];
        r = inR[i];
    } else {
        l = load<V>(inL + i);
        r = load<V>(inR + i);
    }
    modulate<OscShape, false>(s, phase, splat<V>(1.0f), l, r, yL, yR);
    if constexpr (sizeof(V) == sizeof(float)) {
        if constexpr (Acc) {
            yL = outL[i] + yL;
            yR = outR[i] + yR;
        }
        outL[i] = yL;
        outR[i] = yR;
    } else {
        if constexpr (Acc) {
            yL = load<V>(outL + i) + yL;
            yR = load<V>(outR + i) + yR;
        }
        store(outL + i, yL);
        store(outR + i, yR);
    }
}

// A group's eight counts at a steady step, in 32-bit halves: the negated counts'
// top words, as phasesOfDown takes them, and their low words offset by 2^31, so
// that a signed comparison with the stride's tells the borrow. Moving the
// group on by eight steps is then four operations a vector and the top words are
// ready to convert, with no exchange of lanes.
template <int W>
struct SteadyCounts {
    typedef typename Wide<W>::Ints Ints;
    typedef typename Wide<W>::Words Words;
    static constexpr unsigned kBias = 0x80000000u;
    Words high[kVecs<W>], low[kVecs<W>];
    Words strideHigh, strideLow;
    Ints borrowBelow;  // low words below this, offset alike, borrow from the top words

    SteadyCounts(std::uint64_t first, std::uint64_t step) {
        for (int k = 0; k < kGroup; ++k) {
            const std::uint64_t down = kHalfUnit - first - static_cast<std::uint64_t>(k) * step;
            high[k / W][k % W] = static_cast<unsigned>(down >> 32);
            low[k / W][k % W] = static_cast<unsigned>(down) ^ kBias;
        }
        const std::uint64_t stride = step * kGroup;
        strideHigh = Words{} + static_cast<unsigned>(stride >> 32);
        strideLow = Words{} + static_cast<unsigned>(stride);
        borrowBelow = Ints{} + static_cast<int>(static_cast<unsigned>(stride) ^ kBias);
    }

    GROUP_PART void next() {
        for (std::size_t v = 0; v < kVecs<W>; ++v) {
            const Ints borrow = borrowBelow > reinterpret_cast<Ints>(low[v]);
            high[v] = high[v] + reinterpret_cast<Words>(borrow) - strideHigh;
            low[v] -= strideLow;
        }
    }

    // The count of the group's first frame.
    std::uint64_t first() const {
        const std::uint64_t down = std::uint64_t{high[0][0]} << 32 | (low[0][0] ^ kBias);
        return kHalfUnit - down;
    }

    // Vector v's top words as phasesOfDown takes them, converted to float.
    template <typename V>
    GROUP_PART V converted(std::size_t v) const {
        return __builtin_convertvector(reinterpret_cast<Ints>(high[v]), V);
    }
};

// The sine's two parabolas at the phase x = -c 2^-31 of a converted top word c, and
// the depth, rounded as waveShape and modulate round them: worked at the scale
// 2^30, where 2x + sign is sign - c 2^-30, of size (2^30 - |c|) 2^-30, and the sign,
// that of c, goes into the depth. Scaling by powers of two is exact, so each step
// rounds where the plain formula's does; `scaled` is the depth times 2^-60, exact
// where scaledDepthExact says so.
template <typename V, typename I>
GROUP_PART V sineCarrier(V c, I high, V scaled) {
    const I signBit = high & static_cast<int>(0x80000000u);
    const V size = 1073741824.0f - reinterpret_cast<V>(reinterpret_cast<I>(c) & 0x7fffffff);  // 2^30
    const V rest = 1152921504606846976.0f - size * size;                                      // 2^60
    return rest * reinterpret_cast<V>(reinterpret_cast<I>(scaled) ^ signBit);
}

inline bool scaledDepthExact(float depth) {
    const float size = std::fabs(depth);
    return size == 0.0f || (size >= 0x1p-66f && size <= 3.0e38f);  // depth * 2^-60 neither subnormal nor lost
}

inline bool overlapping(const float* a, const float* b, int n) {
    const std::uintptr_t pa = reinterpret_cast<std::uintptr_t>(a), pb = reinterpret_cast<std::uintptr_t>(b);
    const std::uintptr_t size = static_cast<std::uintptr_t>(n) * sizeof(float);
    return pa < pb + size && pb < pa + size;
}

// The highest of the inputs so far, lane by lane; MAXPS answers its second
// operand when the first is a NaN, which never retriggers.
template <typename V>
GROUP_PART V peakWith(V x, V peak) {
    if constexpr (sizeof(V) == sizeof(Float4)) {
        return __builtin_ia32_maxps(x, peak);
    } else {
#ifdef __AVX2__
        return __builtin_ia32_maxps256(x, peak);
#endif
    }
}

// The whole groups at a steady step from frame i: the carrier from the counts,
// the outputs, and with `Peaks` the inputs' running maxima. `Sine` takes the sine
// at the scale of the counts (sineCarrier).
template <int OscShape, bool Acc, int W, bool Sine, bool Peaks>
GROUP_PART void steadyGroups(SteadyCounts<W>& counts, const Settings& s, const float* inL, const float* inR,
                             float* outL, float* outR, int& i, int n, typename Wide<W>::Vec (&peak)[2]) {
    typedef typename Wide<W>::Vec Vec;
    const Vec dry = splat<Vec>(1.0f - s.depth), scaled = splat<Vec>(s.depth * 0x1p-60f);
#pragma GCC unroll 2  // two groups an iteration: measured a little faster
    for (; i + kGroup <= n; i += kGroup) {
        for (std::size_t v = 0; v < kVecs<W>; ++v) {
            const int at = i + W * static_cast<int>(v);
            const Vec c = counts.template converted<Vec>(v);
            Vec carrier;
            if constexpr (Sine) {
                carrier = sineCarrier(c, reinterpret_cast<typename Wide<W>::Ints>(counts.high[v]), scaled);
            } else {
                carrier = waveShape<OscShape>(0.0f - c * kPhaseOfHigh) * s.depth;
            }
            const Vec l = load<Vec>(inL + at), r = load<Vec>(inR + at);
            if constexpr (Peaks) {
                peak[0] = peakWith(l, peak[0]);
                peak[1] = peakWith(r, peak[1]);
            }
            Vec yL = dry * l + l * carrier, yR = dry * r + r * carrier;
            if constexpr (Acc) {
                yL = load<Vec>(outL + at) + yL;
                yR = load<Vec>(outR + at) + yR;
            }
            store(outL + at, yL);
            store(outR + at, yR);
        }
        counts.next();
    }
}

// At a steady step. Frame k's carrier phase is the count of frame 0 plus k steps,
// exact in 64 bits whatever the grouping: a group's eight counts ride in
// registers and each group moves them on by eight steps, so no frame waits for
// the one before it and the loop does nothing but shape and multiply. The LFO
// only has to know its last retrigger, for its phase at the block's end: when the
// outputs overwrite no input, the loop keeps the inputs' maxima and the inputs are
// searched afterwards only if they went above the threshold; otherwise they are
// searched first.
template <int OscShape, bool Acc, int W>
void runSteady(Walk& walk, const Settings& settings, const float* inL, const float* inR, float* outL, float* outR,
               int n) {
    typedef typename Wide<W>::Vec Vec;
    // Local copies: stores to the outputs cannot change them, so they stay in registers.
    const Settings s = settings;
    const bool apart = !(overlapping(outL, inL, n) || overlapping(outL, inR, n) || overlapping(outR, inL, n) ||
                         overlapping(outR, inR, n));
    int lastHit = apart ? -1 : lastRetrigger<W>(s.threshold, inL, inR, n);
    const std::uint64_t step = countOfStep(walk.step);
    std::uint64_t count = walk.count;  // frame i's
    Vec peak[2] = {splat<Vec>(-INFINITY), splat<Vec>(-INFINITY)};
    int i = 0;
    if (n >= kGroup) {
        SteadyCounts<W> counts(count, step);
        // Frame 0 takes the phase the block starts from as it is: -1 after a
        // suspend, where the count has 1.
        Vec phase[kVecs<W>];
        for (std::size_t v = 0; v < kVecs<W>; ++v)
            phase[v] = 0.0f - counts.template converted<Vec>(v) * kPhaseOfHigh;
        phase[0][0] = walk.osc;
        for (std::size_t v = 0; v < kVecs<W>; ++v) {
            const int at = W * static_cast<int>(v);
            if (apart) {
                peak[0] = peakWith(load<Vec>(inL + at), peak[0]);
                peak[1] = peakWith(load<Vec>(inR + at), peak[1]);
            }
            emit<OscShape, Acc>(s, phase[v], inL, inR, outL, outR, at);
        }
        counts.next();
        i = kGroup;
        const bool sine = OscShape == kSine && scaledDepthExact(s.depth);
        if (apart) {
            if (sine) {
                steadyGroups<OscShape, Acc, W, OscShape == kSine, true>(counts, s, inL, inR, outL, outR, i, n,
                                                                        peak);
            } else {
                steadyGroups<OscShape, Acc, W, false, true>(counts, s, inL, inR, outL, outR, i, n, peak);
            }
        } else if (sine) {
            steadyGroups<OscShape, Acc, W, OscShape == kSine, false>(counts, s, inL, inR, outL, outR, i, n, peak);
        } else {
            steadyGroups<OscShape, Acc, W, false, false>(counts, s, inL, inR, outL, outR, i, n, peak);
        }
        count = counts.first();
    }
    bool hit = bits((peak[0] > s.threshold) | (peak[1] > s.threshold)) != 0;
    for (; i < n; ++i, count += step) {
        hit = hit || inL[i] > s.threshold || inR[i] > s.threshold;
        emit<OscShape, Acc>(s, i == 0 ? walk.osc : phaseOfCount(count), inL, inR, outL, outR, i);
    }
    if (apart && __builtin_expect(hit, 0)) {
        lastHit = n - 1;
        while (!(inL[lastHit] > s.threshold || inR[lastHit] > s.threshold)) --lastHit;
    }

    walk.count = count;
    walk.osc = phaseOfCount(count);
    // The LFO's steady advance over the frames after its last retrigger, or all.
    const double lfoStart = phaseOfCount(walk.lfoCount, walk.lfo);
    const double from = lastHit < 0 ? lfoStart : -1.0;
    const double lfo = wrapCarried(from + (n - 1 - lastHit) * static_cast<double>(s.lfoIncrement), false);
    walk.lfoCount = countOf(lfo);
    walk.lfo = static_cast<float>(lfo);
}

// Under a bending LFO the block goes in chunks, each in two passes: the LFO's
// walk gives the carrier steps of the chunk's even frames, then the carrier's walk
// takes them. The LFO's shape is chosen once a chunk, and neither pass waits on
// the other's chain of phases. Both take the frames in the same groups.
constexpr int kChunk = 256;  // frames; a whole number of groups

// What the LFO's pass leaves for the carrier's: the steps, one an even frame
// (and room for a last vector); for each whole group the carrier's offsets from
// its start, frame by frame, and its whole advance in double.
struct ChunkPlan {
    float steps[kChunk / 2 + kLanes];
    float offsets[kChunk];
    double totals[kChunk / kGroup];
};

// The input of V vectors of four frames from frame i that retriggers the LFO,
// bit k for frame k.
template <int V>
GROUP_PART int hitFrames(float threshold, const float* inL, const float* inR, int i) {
    int hits = 0;
    for (int v = 0; v < V; ++v) {
        const int at = i + kLanes * v;
        hits |= bits((load(inL + at) > threshold) | (load(inR + at) > threshold)) << (kLanes * v);
    }
    return hits;
}

// The carrier steps of the even frames of a group of V vectors of four from
// frame i, from the LFO's phases there, each rounded once from its value in
// double (the steps are sensitive to it); the LFO carried on past the group.
// With one vector lanes 2 and 3 repeat 0 and 1.
template <int LfoShape, int V>
GROUP_PART Float4 groupSteps(double& lfoPhase, const Settings& s, const Stride& lfo, const float* inL,
                             const float* inR, int i) {
    const int hits = hitFrames<V>(s.threshold, inL, inR, i);
    Float4 lfoEven;
    if (__builtin_expect(hits == 0, 1)) {
        Double2 even[2] = {};
        for (int pair = 0; pair < 2; ++pair) {
            even[pair] = lfoPhase + lfo.even[V - 1][pair];
            if (__builtin_expect(lfo.once, 1)) {
                even[pair] = wrapOnce(even[pair]);
            } else {
                for (int k = 0; k < 2; ++k) even[pair][k] = wrapCarried(even[pair][k], false);
            }
        }
        lfoEven = __builtin_shufflevector(__builtin_convertvector(even[0], Float2),
                                          __builtin_convertvector(even[1], Float2), 0, 1, 2, 3);
    } else {
        double at = lfoPhase;
        for (int k = 0; k < kLanes * V; k += 2) {
            lfoEven[k / 2] = static_cast<float>(at);
            for (int j = k; j < k + 2; ++j) at = (hits >> j) & 1 ? -1.0 : wrapCarried(at + lfo.step, lfo.once);
        }
        if constexpr (V == 1) lfoEven = __builtin_shufflevector(lfoEven, lfoEven, 0, 1, 0, 1);
    }
    lfoPhase = lfoAfter<V>(lfoPhase, lfo, hits);
    const Float4 bent = bentStepOf(s, waveShape<LfoShape>(lfoEven));
    return s.bentInRange ? bent : wrapSteps(bent);
}

// The carrier's offsets from a group's start, even frames and odd, from the
// steps of its V vectors' even frames, each held for two frames: an even frame's
// is the sum of the steps before it, by a prefix scan; an odd frame's is one step
// more. The group's whole advance is summed in double for the carried phase,
// which is the only chain from group to group.
template <int V>
GROUP_PART void groupOffsets(Float4 step, Float4& even, Float4& odd, double& total) {
    const Float4 pairs = step + step;  // each over its two frames
    const Float4 zero{};
    even = __builtin_shufflevector(zero, pairs, 0, 4, 5, 6);  // 0, p0, p1, p2
    even += __builtin_shufflevector(zero, even, 0, 0, 5, 6);  // 0, p0, p0+p1, p1+p2
    even += __builtin_shufflevector(zero, even, 0, 0, 0, 5);  // 0, p0, p0+p1, p0+p1+p2
    odd = even + step;
    if constexpr (V == 2) {
        // (p0 + p2) + (p1 + p3), in double.
        const Double2 sums = __builtin_convertvector(__builtin_shufflevector(pairs, pairs, 0, 1), Double2) +
                             __builtin_convertvector(__builtin_shufflevector(pairs, pairs, 2, 3), Double2);
        total = sums[0] + sums[1];
    } else {
        total = static_cast<double>(pairs[0]) + static_cast<double>(pairs[1]);
    }
}

// Whether no phase of a group needs a second wrap: its largest offset, the last
// odd frame's, and its whole advance are at most 2.
GROUP_PART bool wrapsOnce(const Settings& s, float lastOffset, double total) {
    return s.bentOnce || (lastOffset <= 2.0f && total <= 2.0);
}

// Group g of the chunk, of two vectors, planned from its steps.
GROUP_PART void planGroup(ChunkPlan& plan, int g, Float4 steps) {
    Float4 even, odd;
    store(plan.steps + kGroup / 2 * g, steps);
    groupOffsets<2>(steps, even, odd, plan.totals[g]);
    store(plan.offsets + kGroup * g, __builtin_shufflevector(even, odd, 0, 4, 1, 5));
    store(plan.offsets + kGroup * g + kLanes, __builtin_shufflevector(even, odd, 2, 6, 3, 7));
}

#ifdef __AVX2__
// The steps of two groups from frame i, eight even frames in one vector, when no
// input in them retriggers the LFO: what groupSteps gives for each, lane for lane.
// `Usual` says the LFO's phases wrap once a group at most and the steps lie in
// 0..2, as under most settings.
template <int LfoShape, bool Usual>
GROUP_PART Float8 pairSteps(double& lfoPhase, const Settings& s, const Stride& lfo) {
    const bool once = Usual || lfo.once;
    const double second = wrapCarried(lfoPhase + lfo.span[1], once);  // the second group's start
    const Double4 offsets{lfo.even[1][0][0], lfo.even[1][0][1], lfo.even[1][1][0], lfo.even[1][1][1]};
    const auto wrapped = [once](Double4 e) {
        if (__builtin_expect(once, 1)) return wrapOnce(e);
        for (int k = 0; k < 4; ++k) e[k] = wrapCarried(e[k], false);
        return e;
    };
    const Double4 first = wrapped(lfoPhase + offsets), next = wrapped(second + offsets);
    lfoPhase = wrapCarried(second + lfo.span[1], once);
    const Float8 lfoEven = __builtin_shufflevector(__builtin_convertvector(first, Float4),
                                                   __builtin_convertvector(next, Float4), 0, 1, 2, 3, 4, 5, 6, 7);
    const Float8 bent = bentStepOf(s, waveShape<LfoShape>(lfoEven));
    return Usual || s.bentInRange ? bent : wrapSteps(bent);
}

// Each half of v moved up by N lanes, zeros coming in: what planGroup's shuffles
// with zero do, as the first lane of its sums is 0 throughout.
template <int N>
GROUP_PART Float8 laneShift(Float8 v) {
    return reinterpret_cast<Float8>(_mm256_slli_si256(reinterpret_cast<__m256i>(v), 4 * N));
}

// Groups g and g + 1 of the chunk planned from their steps, eight in a vector: what
// planGroup gives for each, lane for lane (the halves of a register scan apart).
GROUP_PART void planPair(ChunkPlan& plan, int g, Float8 steps) {
    const Float8 pairs = steps + steps;
    Float8 even = laneShift<1>(pairs);  // 0, p0, p1, p2 in each half
    even += laneShift<1>(even);
    even += laneShift<2>(even);
    const Float8 odd = even + steps;
    store(plan.steps + kGroup / 2 * g, steps);
    store(plan.offsets + kGroup * g, __builtin_shufflevector(even, odd, 0, 8, 1, 9, 2, 10, 3, 11));
    store(plan.offsets + kGroup * (g + 1), __builtin_shufflevector(even, odd, 4, 12, 5, 13, 6, 14, 7, 15));
    // (p0 + p2) + (p1 + p3) for each, in double.
    const Double4 first = _mm256_cvtps_pd(__builtin_shufflevector(pairs, pairs, 0, 1, 2, 3));
    const Double4 next = _mm256_cvtps_pd(__builtin_shufflevector(pairs, pairs, 4, 5, 6, 7));
    const Double2 sumsFirst = __builtin_shufflevector(first, first, 0, 1) +
                              __builtin_shufflevector(first, first, 2, 3);
    const Double2 sumsNext = __builtin_shufflevector(next, next, 0, 1) + __builtin_shufflevector(next, next, 2, 3);
    const Double2 totals = __builtin_shufflevector(sumsFirst, sumsNext, 0, 2) +
                           __builtin_shufflevector(sumsFirst, sumsNext, 1, 3);
    std::memcpy(plan.totals + g, &totals, sizeof totals);
}

// Whether any input of the sixteen frames from frame i retriggers the LFO.
GROUP_PART bool anyHit(float threshold, const float* inL, const float* inR, int i) {
    const Mask8 hit = (load<Float8>(inL + i) > threshold) | (load<Float8>(inL + i + 8) > threshold) |
                      (load<Float8>(inR + i) > threshold) | (load<Float8>(inR + i + 8) > threshold);
    return bits(hit) != 0;
}

// Groups of the first pass two at a time from frame i, group g of the chunk.
template <int LfoShape, bool Usual>
GROUP_PART void planPairs(double& lfoPhase, const Settings& s, const Stride& lfo, const float* inL,
                          const float* inR, int& i, int& g, int to, ChunkPlan& plan) {
    for (; i + 2 * kGroup <= to; i += 2 * kGroup, g += 2) {
        if (__builtin_expect(!anyHit(s.threshold, inL, inR, i), 1)) {
            planPair(plan, g, pairSteps<LfoShape, Usual>(lfoPhase, s, lfo));
        } else {
            planGroup(plan, g, groupSteps<LfoShape, 2>(lfoPhase, s, lfo, inL, inR, i));
            planGroup(plan, g + 1, groupSteps<LfoShape, 2>(lfoPhase, s, lfo, inL, inR, i + kGroup));
        }
    }
}
#endif

// The first pass over frames [from, to) of a block of n: the chunk's plan. With
// eight frames a vector, two groups at a time.
template <int LfoShape, int W>
void chunkSteps(double& lfoPhase, const Settings& s, const Stride& lfo, const float* inL, const float* inR,
                int from, int to, int n, ChunkPlan& plan) {
    int i = from, g = 0;
#ifdef __AVX2__
    if constexpr (W == 8) {
        if (lfo.once && s.bentInRange) {
            planPairs<LfoShape, true>(lfoPhase, s, lfo, inL, inR, i, g, to, plan);
        } else {
            planPairs<LfoShape, false>(lfoPhase, s, lfo, inL, inR, i, g, to, plan);
        }
    }
#endif
    for (; i + kGroup <= to; i += kGroup, ++g)
        planGroup(plan, g, groupSteps<LfoShape, 2>(lfoPhase, s, lfo, inL, inR, i));
    float* steps = plan.steps + kGroup / 2 * g;
    if (to == n && i + kLanes <= n) {
        store(steps, groupSteps<LfoShape, 1>(lfoPhase, s, lfo, inL, inR, i));
        i += kLanes;
        steps += kLanes / 2;
    }
    for (; i < to; ++i) {
        if ((i & 1) == 0) *steps++ = wrapStep(bentStepOf(s, waveShape<LfoShape>(static_cast<float>(lfoPhase))));
        lfoPhase = inL[i] > s.threshold || inR[i] > s.threshold ? -1.0 : wrapCarried(lfoPhase + lfo.step, true);
    }
}

using ChunkStepsFn = void (*)(double&, const Settings&, const Stride&, const float*, const float*, int, int, int,
                              ChunkPlan&);

template <int W>
inline ChunkStepsFn chunkStepsFor(int lfoSlot) {
    static constexpr auto table = bySlot([](auto shape) -> ChunkStepsFn { return chunkSteps<shape.value, W>; });
    return table[lfoSlot];
}

// The whole groups of the second pass, from frame i, group g of the chunk: the
// carrier's phases, each the group's start plus the frame's offset, wrapped, and
// the outputs. `Once` says no group needs a second wrap, as under most settings.
template <int OscShape, bool Acc, int W, bool Once>
GROUP_PART void groupOutputs(double& osc, const Settings& s, const ChunkPlan& plan, const float* inL,
                             const float* inR, float* outL, float* outR, int& i, int& g, int to) {
    for (; i + kGroup <= to; i += kGroup, ++g) {
        const float* offset = plan.offsets + kGroup * g;
        const double total = plan.totals[g];
        const bool once = Once || wrapsOnce(s, offset[kGroup - 1], total);
        if constexpr (W == 4) {
            const Float4 start = splat<Float4>(static_cast<float>(osc));
            emit<OscShape, Acc>(s, wrapPhases(start + load(offset), once), inL, inR, outL, outR, i);
            emit<OscShape, Acc>(s, wrapPhases(start + load(offset + kLanes), once), inL, inR, outL, outR,
                                i + kLanes);
        } else {
#ifdef __AVX2__
            const Float8 start = splat<Float8>(static_cast<float>(osc));
            emit<OscShape, Acc>(s, wrapPhases(start + load<Float8>(offset), once), inL, inR, outL, outR, i);
#endif
        }
        osc = wrapCarried(osc + total, once);
    }
}

// The second pass over frames [from, to): the carrier from the plan, and the outputs.
template <int OscShape, bool Acc, int W>
GROUP_PART void chunkOutputs(double& osc, float& step, const Settings& s, const ChunkPlan& plan, const float* inL,
                             const float* inR, float* outL, float* outR, int from, int to, int n) {
    int i = from, g = 0;
    if (s.bentOnce) {
        groupOutputs<OscShape, Acc, W, true>(osc, s, plan, inL, inR, outL, outR, i, g, to);
    } else {
        groupOutputs<OscShape, Acc, W, false>(osc, s, plan, inL, inR, outL, outR, i, g, to);
    }
    if (g > 0) step = plan.steps[kGroup / 2 * g - 1];  // the last group's last step
    const float* steps = plan.steps + kGroup / 2 * g;
    if (to == n && i + kLanes <= n) {
        Float4 even, odd;
        double total;
        groupOffsets<1>(load(steps), even, odd, total);
        const bool once = wrapsOnce(s, odd[1], total);
        const Float4 start = splat<Float4>(static_cast<float>(osc));
        const Float4 evenPhase = wrapPhases(start + even, once);
        const Float4 oddPhase = wrapPhases(start + odd, once);
        emit<OscShape, Acc>(s, __builtin_shufflevector(evenPhase, oddPhase, 0, 4, 1, 5), inL, inR, outL, outR, i);
        osc = wrapCarried(osc + total, once);
        step = steps[kLanes / 2 - 1];
        i += kLanes;
        steps += kLanes / 2;
    }
    for (; i < to; ++i) {
        if ((i & 1) == 0) step = *steps++;
        emit<OscShape, Acc>(s, static_cast<float>(osc), inL, inR, outL, outR, i);
        osc = wrapCarried(osc + step, true);
    }
}

// Under a bending LFO.
template <int OscShape, bool Acc, int W>
void runBent(Walk& walk, const Settings& settings, const float* inL, const float* inR, float* outL, float* outR,
             int n) {
    const Settings s = settings;
    const Stride lfo(s.lfoIncrement);
    const ChunkStepsFn stepsOf = chunkStepsFor<W>(s.lfoSlot);
    double lfoPhase = phaseOfCount(walk.lfoCount, walk.lfo);
    double osc = phaseOfCount(walk.count, walk.osc);
    float step = walk.step;
    ChunkPlan plan;
    for (int from = 0; from < n;) {
        const int to = n - from > kChunk ? from + kChunk : n;
        // Both passes read the chunk's inputs before its outputs are written.
        stepsOf(lfoPhase, s, lfo, inL, inR, from, to, n, plan);
        chunkOutputs<OscShape, Acc, W>(osc, step, s, plan, inL, inR, outL, outR, from, to, n);
        from = to;
    }
    walk.count = countOf(osc);
    walk.osc = static_cast<float>(osc);
    walk.step = step;
    walk.lfoCount = countOf(lfoPhase);
    walk.lfo = static_cast<float>(lfoPhase);
}

template <int OscShape, bool FM, bool Acc, int W>
void runGroups(Walk& walk, const Settings& s, const float* inL, const float* inR, float* outL, float* outR, int n) {
    if constexpr (FM) {
        runBent<OscShape, Acc, W>(walk, s, inL, inR, outL, outR, n);
    } else {
        runSteady<OscShape, Acc, W>(walk, s, inL, inR, outL, outR, n);
    }
}

// The loops for vectors of W frames, by routing and carrier shape slot. The
// accumulating entry is compiled apart too, so no frame asks which entry it serves.
template <bool FM, bool Acc, int W>
BlockFn groupsFor(int oscSlot) {
    static constexpr auto table = bySlot([](auto shape) -> BlockFn { return runGroups<shape.value, FM, Acc, W>; });
    return table[oscSlot];
}

template <int W>
BlockFn groupsFor(bool accumulate, bool fm, int oscSlot) {
    if (accumulate) return fm ? groupsFor<true, true, W>(oscSlot) : groupsFor<false, true, W>(oscSlot);
    return fm ? groupsFor<true, false, W>(oscSlot) : groupsFor<false, false, W>(oscSlot);
}

}  // namespace
}  // namespace dravelin
