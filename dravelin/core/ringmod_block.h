// What one block of RingModCore's signal path works on, shared by the builds of its
// loops for each instruction set: the settings a block copies at its start, the
// oscillators' state walked through it, and the loops' common signature.
#pragma once

#include <cstdint>

namespace dravelin {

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

// The oscillators' state, walked through a block.
struct Walk {
    std::uint64_t count, lfoCount;  // the phases' counts
    float osc;                      // carrier phase
    float step;                     // carrier step in use
    float lfo;                      // LFO phase
    float factor;                   // depth factor
    int depthCountdown;
};

// One block of n frames: its inputs and outputs, left and right.
using BlockFn = void (*)(Walk&, const Settings&, const float*, const float*, float*, float*, int);

// The loops without a depth LFO built for AVX2, eight frames a vector
// (ringmod_process_avx2.cpp): for the carrier shape's slot and the routing. Only
// for a processor that has AVX2; they give the same values as the other build.
BlockFn wideBlock(bool accumulate, bool fm, int oscSlot);

}  // namespace dravelin
