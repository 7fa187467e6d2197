// The oscillator shapes of shapes.h over a phase x in -1..1, and their smoothed
// forms for the LFO's depth path. A carrier shape is evaluated on a float or on
// four frames at once (Float4); each shape is its own template instance, so a loop
// over frames is compiled for one shape, with no choice inside.
#pragma once

#include <utility>

#include "dravelin/core/shapes.h"

// Internal linkage: each file that includes this keeps its own copy, so the loops
// built for AVX2 never lend their code to the others (ringmod_process_avx2.cpp).
namespace dravelin {
namespace {

inline int shapeSlot(int index) { return (index >= 0 && index < kNumShapes) ? index : kSilentShape; }

// A table with one entry per shape slot, the silent slot last, such as the loops
// compiled for each carrier shape.
template <typename Fn>
struct SlotTable {
    Fn entry[kSilentShape + 1];
    constexpr Fn operator[](int slot) const { return entry[slot]; }
};

// Entry S is make(std::integral_constant<int, S>()).
template <typename Make, int... S>
constexpr auto bySlot(Make make, std::integer_sequence<int, S...>) {
    return SlotTable<decltype(make(std::integral_constant<int, 0>()))>{{make(std::integral_constant<int, S>())...}};
}

template <typename Make>
constexpr auto bySlot(Make make) {
    return bySlot(make, std::make_integer_sequence<int, kSilentShape + 1>());
}

// Four frames' values in one register (GCC and Clang vector extensions).
typedef float Float4 __attribute__((vector_size(16)));
typedef int Mask4 __attribute__((vector_size(16)));
#ifdef __AVX__
// Eight frames, where the file is built for AVX.
typedef float Float8 __attribute__((vector_size(32)));
typedef int Mask8 __attribute__((vector_size(32)));
#endif

template <typename T>
inline T splat(float v) {
    if constexpr (sizeof(T) == sizeof(float)) {
        return v;
    } else if constexpr (sizeof(T) == 4 * sizeof(float)) {
        return T{v, v, v, v};
    } else {
        return T{v, v, v, v, v, v, v, v};
    }
}

inline float choose(bool c, float a, float b) { return c ? a : b; }
// On vectors as b ^ (c & (a ^ b)): with constant a and b, two operations.
inline Float4 choose(Mask4 c, Float4 a, Float4 b) {
    const Mask4 bb = reinterpret_cast<Mask4>(b);
    return reinterpret_cast<Float4>(bb ^ (c & (reinterpret_cast<Mask4>(a) ^ bb)));
}
#ifdef __AVX__
inline Float8 choose(Mask8 c, Float8 a, Float8 b) {
    const Mask8 bb = reinterpret_cast<Mask8>(b);
    return reinterpret_cast<Float8>(bb ^ (c & (reinterpret_cast<Mask8>(a) ^ bb)));
}
#endif

// One branch per shape of shapes.h, its formula; any other S is the silent slot.
// Branch-free forms: the pieces differ only in constants chosen by a compare.
// Multiplying by +-1 is exact, so each piece rounds as its plain formula does.
template <int S, typename T>
inline T waveShape(T x) {
    const T one = splat<T>(1.0f), minusOne = splat<T>(-1.0f);
    if constexpr (S == kSine) {  // two parabolas, the shape of -sin(pi x):
        // x <= 0: 1 - (2x + 1)^2; x > 0: (2x - 1)^2 - 1
        const T sign = choose(x <= 0.0f, one, minusOne);
        const T t = 2.0f * x + sign;
        return sign * (1.0f - t * t);
    } else if constexpr (S == kTri) {
        // x <= -0.5: 2(x + 1); below 0.5: 2 - 2(x + 1); from 0.5: 2(x + 1) - 4
        const T r = 2.0f * (x + 1.0f);
        const T slope = choose(x <= -0.5f, one, choose(x < 0.5f, minusOne, one));
        const T offset = choose(x <= -0.5f, splat<T>(0.0f), choose(x < 0.5f, splat<T>(2.0f), splat<T>(-4.0f)));
        return slope * r + offset;
    } else if constexpr (S == kSquare) {
        return choose(x <= 0.0f, one, minusOne);
    } else if constexpr (S == kSawUp) {
        return x;
    } else if constexpr (S == kSawDown) {
        return -x;
    } else if constexpr (S == kExpUp) {
        return 1.0f - 2.0f * x * x;
    } else if constexpr (S == kExpDown) {
        return 2.0f * x * x - 1.0f;
    } else {
        return splat<T>(0.0f);
    }
}

// w is the bend width in phase units: each jump of SQUARE and the saws becomes
// two parabolic bends of width w. Shapes without jumps are left as they are.
template <int S>
inline float smoothShape(float x, float w) {
    if constexpr (S == kSquare) {
        if (x <= w - 1.0f) {
            float t = (x + 1.0f - w) / w;
            return 1.0f - t * t;
        }
        if (x <= -w) return 1.0f;
        if (x <= 0.0f) {
            float t = (x + w) / w;
            return 1.0f - t * t;
        }
        if (x <= w) {
            float t = (x - w) / w;
            return t * t - 1.0f;
        }
        if (x <= 1.0f - w) return -1.0f;
        float t = (x - 1.0f + w) / w;
        return t * t - 1.0f;
    } else if constexpr (S == kSawUp) {
        if (x <= w - 1.0f) {
            float t = (x + 1.0f - w) / w;
            return t * t - 1.0f;
        }
        if (x <= 1.0f - w) return x / (1.0f - w);
        float t = (1.0f - x - w) / w;
        return 1.0f - t * t;
    } else if constexpr (S == kSawDown) {
        if (x <= w - 1.0f) {
            float t = (x + 1.0f - w) / w;
            return 1.0f - t * t;
        }
        if (x <= 1.0f - w) return -x / (1.0f - w);
        float t = (x - 1.0f + w) / w;
        return t * t - 1.0f;
    } else {
        return waveShape<S>(x);
    }
}

// The LFO's shapes, chosen at run time, on one value or four: the same slot all
// block long, so the choice is always foreseen. Inlined into the loops over
// frames, where a call would spill their registers.
template <typename T>
inline __attribute__((always_inline)) T lfoShape(int slot, T x) {
    switch (slot) {
#define DRAVELIN_SHAPE_CASE(id, name) \
    case id: return waveShape<id>(x);
        DRAVELIN_SHAPES(DRAVELIN_SHAPE_CASE)
#undef DRAVELIN_SHAPE_CASE
    default: return splat<T>(0.0f);
    }
}

// The same, smoothed for the depth path: only the shapes smoothShape bends need a
// case of their own.
inline float smoothLfoShape(int slot, float x, float w) {
    switch (slot) {
    case kSquare: return smoothShape<kSquare>(x, w);
    case kSawUp: return smoothShape<kSawUp>(x, w);
    case kSawDown: return smoothShape<kSawDown>(x, w);
    default: return lfoShape(slot, x);
    }
}

}  // namespace
}  // namespace dravelin
