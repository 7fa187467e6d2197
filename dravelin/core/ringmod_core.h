// RingModCore: the Dravelin ring modulator with no plug-in format in it, a
// stereo ring modulator with an LFO: its program bank, its eight parameters with
// their texts, and the signal path. A format's shell owns one and hands its
// host's requests on (vst2/ringmod.h for VST 2). RingModProgram, one stored
// program of the bank; RingModValues, the parameter values both of them hold.
#pragma once

#include <cstdint>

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

    // Every parameter at its default from RingModCore's parameter table, named "Init".
    RingModProgram();

    char name[kNameSize] = "Init";
};

// The current parameter values are the instance's own members, named as a
// program's fields are, so one member pointer of the table reaches both.
// Bad indices are ignored: nothing here fails. Text operations write into the
// caller's buffer, which holds twelve bytes.
class RingModCore : private RingModValues {
public:
    static constexpr int kNumPrograms = 16;

    // The parameters by the index hosts use.
    enum ParamIndex : int {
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

    // Loads program 0, its oscillators' steps computed for sampleRate.
    explicit RingModCore(float sampleRate);

    // The oscillators' steps follow the sample rate only when a frequency is set
    // or a program selected: the rate is given with each, and never kept.
    void setParameter(int index, float value, float sampleRate);
    float getParameter(int index) const;
    // Sets every parameter from the program's stored values; the phases stay.
    void setProgram(int program, float sampleRate);
    int currentProgram() const { return current; }
    // Longer names are cut to what a program holds.
    void setProgramName(const char* name);
    void getProgramName(char* name) const;
    void getParameterLabel(int index, char* label) const;
    void getParameterDisplay(int index, char* text) const;
    void getParameterName(int index, char* text) const;
    // The meter's value, which reading resets; processing never sets it.
    float takeVu();
    // Both oscillators back to the start of their cycle.
    void suspend();

    // One block of stereo audio: inputs and outputs are two channel pointers
    // each (left, right) of `frames` samples. The replacing form writes the
    // results, the accumulating one adds them to what the outputs hold.
    void processReplacing(float* const * inputs, float* const * outputs, std::int32_t frames) {
        run(false, inputs, outputs, frames);
    }
    void processAccumulating(float* const * inputs, float* const * outputs, std::int32_t frames) {
        run(true, inputs, outputs, frames);
    }

private:
    // The table's row for a host's index; null for any index outside 0 to 7.
    static const Parameter* parameter(int index);

    // Both process forms: `accumulate` adds the results to the outputs.
    void run(bool accumulate, float* const * inputs, float* const * outputs, std::int32_t sampleFrames);

    RingModProgram programs[kNumPrograms];
    int current = 0;  // the program parameter changes are stored in

    float vu = 0.0f;
    std::int32_t oscWaveformIndex = 0;
    std::int32_t lfoWaveformIndex = 0;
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
