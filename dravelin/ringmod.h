// RingMod: the Dravelin effect object, a stereo ring modulator with an LFO, and
// RingModProgram, one stored program of its bank.
#pragma once

#include "dravelin/audioeffect.h"

// 'Zqtw': bytes Z, q, t, w from the least significant up.
constexpr VstInt32 kRingModUniqueID = 'Z' | ('q' << 8) | ('t' << 16) | ('w' << 24);

struct RingModProgram {
    static constexpr int kNameSize = 24;  // 23 characters and the terminating zero

    float frequency = 0.2236f;
    float depth = 1.0f;
    float oscWaveform = 0.0f;
    float lfoFrequency = 0.22254f;
    float lfoWaveform = 0.0f;
    float lfoToFrequency = 0.0f;
    float lfoToDepth = 0.0f;
    float retriggerThreshold = 1.0f;
    char name[kNameSize] = "Init";
};

class RingMod : public AudioEffect {
public:
    static constexpr int kNumPrograms = 16;
    static constexpr int kNumParams = 8;

    explicit RingMod(audioMasterCallback host);
    ~RingMod() override;

    bool hasProgramBank() const { return programs != nullptr; }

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
    // Both process entries: `accumulate` adds the results to the outputs.
    void run(bool accumulate, float** inputs, float** outputs, VstInt32 sampleFrames);

    RingModProgram* programs = nullptr;

    // Current normalized values of parameters 0 to 7.
    float frequency = 0.0f;
    float depth = 0.0f;
    float oscWaveform = 0.0f;
    float lfoFrequency = 0.0f;
    float lfoWaveform = 0.0f;
    float lfoToFrequency = 0.0f;
    float lfoToDepth = 0.0f;
    float retriggerThreshold = 0.0f;

    float vu = 0.0f;
    VstInt32 oscWaveformIndex = 0;
    VstInt32 lfoWaveformIndex = 0;
    float frequencyHz = 0.0f;     // always a whole number of Hz
    float lfoFrequencyHz = 0.0f;
    float oscPhase = -1.0f;       // phases run from -1 to 1 once per cycle
    float oscIncrement = 0.0f;    // carrier step in use
    float baseIncrement = 0.0f;   // carrier step before LFO modulation
    float lfoPhase = -1.0f;
    float lfoIncrement = 0.0f;

    // Parameter i lives in the program's field and the instance's member of the same name.
    static float RingModProgram::* const kProgramField[kNumParams];
    static float RingMod::* const kCurrentField[kNumParams];
};
