// The seven oscillator shapes over a phase x in -1..1, and their smoothed forms for
// the LFO's depth path. Each shape is its own template instance so a block's loop
// is compiled for one shape, with no choice inside the loop.
#pragma once

namespace dravelin {

constexpr int kNumShapes = 7;
// Slot standing for every shape index outside 0..6: a silent shape (value 0).
constexpr int kSilentShape = kNumShapes;

enum Shape { kSine = 0, kTri, kSquare, kSawUp, kSawDown, kExpUp, kExpDown };

inline int shapeSlot(int index) { return (index >= 0 && index < kNumShapes) ? index : kSilentShape; }

template <int S>
inline float waveShape(float x) {
    // Branch-free forms: the pieces differ only in constants chosen by a compare,
    // so a loop over frames runs on vectors. Multiplying by +-1 is exact, so each
    // piece rounds as its plain formula does.
    if constexpr (S == kSine) {  // two parabolas, the shape of -sin(pi x):
        // x <= 0: 1 - (2x + 1)^2; x > 0: (2x - 1)^2 - 1
        const float sign = x <= 0.0f ? 1.0f : -1.0f;
        const float t = 2.0f * x + sign;
        return sign * (1.0f - t * t);
    } else if constexpr (S == kTri) {
        // x <= -0.5: 2(x + 1); below 0.5: 2 - 2(x + 1); from 0.5: 2(x + 1) - 4
        const float r = 2.0f * (x + 1.0f);
        const bool rising = x <= -0.5f || x >= 0.5f;
        const float slope = rising ? 1.0f : -1.0f;
        const float offset = x <= -0.5f ? 0.0f : (x < 0.5f ? 2.0f : -4.0f);
        return slope * r + offset;
    } else if constexpr (S == kSquare) {
        return x <= 0.0f ? 1.0f : -1.0f;
    } else if constexpr (S == kSawUp) {
        return x;
    } else if constexpr (S == kSawDown) {
        return -x;
    } else if constexpr (S == kExpUp) {
        return 1.0f - 2.0f * x * x;
    } else if constexpr (S == kExpDown) {
        return 2.0f * x * x - 1.0f;
    } else {
        return 0.0f;
    }
}

// w is the bend width in phase units: each jump of SQUARE and the saws becomes
// two parabolic bends of width w. Shapes without jumps are left as they are.
template <int S>
inline float smoothShape(float x, float w) {
    if constexpr (S == kSquare) {
        if (x <= w - 1.0f) { float t = (x + 1.0f - w) / w; return 1.0f - t * t; }
        if (x <= -w) return 1.0f;
        if (x <= 0.0f) { float t = (x + w) / w; return 1.0f - t * t; }
        if (x <= w) { float t = (x - w) / w; return t * t - 1.0f; }
        if (x <= 1.0f - w) return -1.0f;
        float t = (x - 1.0f + w) / w;
        return t * t - 1.0f;
    } else if constexpr (S == kSawUp) {
        if (x <= w - 1.0f) { float t = (x + 1.0f - w) / w; return t * t - 1.0f; }
        if (x <= 1.0f - w) return x / (1.0f - w);
        float t = (1.0f - x - w) / w;
        return 1.0f - t * t;
    } else if constexpr (S == kSawDown) {
        if (x <= w - 1.0f) { float t = (x + 1.0f - w) / w; return 1.0f - t * t; }
        if (x <= 1.0f - w) return -x / (1.0f - w);
        float t = (x - 1.0f + w) / w;
        return t * t - 1.0f;
    } else {
        return waveShape<S>(x);
    }
}

}  // namespace dravelin
