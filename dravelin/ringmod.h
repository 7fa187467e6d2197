// RingMod: the Dravelin effect object, a stereo ring modulator with an LFO;
// RingModProgram, one stored program of its bank; RingModValues, the parameter
// values both of them hold.
#pragma once

#include <cstdint>

#include "dravelin/audioeffect.h"

// 'Zqtw': bytes Z, q, t, w from the least significant up.
constexpr VstInt32 kRingModUniqueID = 'Z' | ('q' << 8) | ('t' << 16) | ('w' << 24);

// The carrier phase count of -1, the start of a cycle.
constexpr std::uint64_t kCountOfMinusOne = std::uint64_t{1} << 63;

// The parameters' normalized values: what a program stores, and what the
// instance holds now.
struct RingModValues {
    float frequency = 0.0f;
    float depth = 0.0f;
    float oscWaveform = 0.0f;
    float lfoFrequency = 0.0f;
    float lfoWaveform = 0.0f;
    float lfoToFrequency = 0.0f;
    float lfoToDepth = 0.0f;
    float retriggerThreshold = 0.0f;
};

struct RingModProgram : RingModValues {
    static constexpr int kNameSize = 24;  // 23 characters and the terminating zero

    // Every parameter at its default from RingMod's parameter table, named "Init".
    RingModProgram();

    char name[kNameSize] = "Init";
};

// The current parameter values are the instance's own members, named as a
// program's fields are, so one member pointer of the table reaches both.
class RingMod : public AudioEffect, private RingModValues {
public:
    static constexpr int kNumPrograms = 16;

    // The parameters by the index hosts use.
    enum ParamIndex : VstInt32 {
        kFrequency,
        kDepth,
        kOscWaveform,
        kLfoFrequency,
        kLfoWaveform,
        kLfoToFrequency,
        kLfoToDepth,
        kRetriggerThreshold,
        kNumParams
    };

    // One row of the parameter table: the texts a host shows, the value a new
    // program holds, and the field that keeps it in a program and in the instance.
    struct Parameter {
        const char* name;   // nine characters, padded with spaces
        const char* label;  // nine characters
        float defaultValue;
        void (*display)(float value, char* text);  // the display text of a normalized value
        float RingModValues::*field;
    };
    static const Parameter kParams[kNumParams];

    explicit RingMod(audioMasterCallback hostCallback);

    void setParameter(VstInt32 index, float value) override;
    float getParameter(VstInt32 index) override;
    void process(float** inputs, float** outputs, VstInt32 sampleFrames) override;
    void processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) override;
    void setProgram(VstInt32 program) override;
    void setProgramName(char* name) override;
    void getProgramName(char* name) override;
    void getParameterLabel(VstInt32 index, char* label) override;
    void getParameterDisplay(VstInt32 index, char* text) override;
    void getParameterName(VstInt32 index, char* text) override;
    float getVu() override;
    void suspend() override;

private:
    // The table's row for a host's index; null for any index outside 0 to 7.
    static const Parameter* parameter(VstInt32 index);

    // Both process entries: `accumulate` adds the results to the outputs.
    void run(bool accumulate, float** inputs, float** outputs, VstInt32 sampleFrames);

    RingModProgram programs[kNumPrograms];

    float vu = 0.0f;
    VstInt32 oscWaveformIndex = 0;
    VstInt32 lfoWaveformIndex = 0;
    float frequencyHz = 0.0f;  // always a whole number of Hz
    float lfoFrequencyHz = 0.0f;
    float oscPhase = -1.0f;  // phases run from -1 to 1 once per cycle
    // The phases in 64-bit fixed point, the whole range one cycle: signed, times
    // 2^-63, a count is the phase. Blocks start from them, so rounding a phase to
    // float at a block's end never accumulates; at a steady step the carrier's
    // frames come from its count by exact sums, wherever blocks begin.
    std::uint64_t oscCount = kCountOfMinusOne;
    std::uint64_t lfoCount = kCountOfMinusOne;
    float oscIncrement = 0.0f;   // carrier step in use
    float baseIncrement = 0.0f;  // carrier step before LFO modulation
    float lfoPhase = -1.0f;
    float lfoIncrement = 0.0f;
};
