// RingMod: the Dravelin effect object of VST 2, an AudioEffect that presents
// its RingModCore to the host: the record's counts, flags and identity, and
// every request handed on to the core.
#pragma once

#include "dravelin/core/ringmod_core.h"
#include "dravelin/vst2/audioeffect.h"

// 'Zqtw': bytes Z, q, t, w from the least significant up.
constexpr VstInt32 kRingModUniqueID = 'Z' | ('q' << 8) | ('t' << 16) | ('w' << 24);

class RingMod : public AudioEffect {
public:
    explicit RingMod(audioMasterCallback hostCallback);

    void setParameter(VstInt32 index, float value) override { core.setParameter(index, value, getSampleRate()); }
    float getParameter(VstInt32 index) override { return core.getParameter(index); }
    void process(float** inputs, float** outputs, VstInt32 sampleFrames) override {
        core.processAccumulating(inputs, outputs, sampleFrames);
    }
    void processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) override {
        core.processReplacing(inputs, outputs, sampleFrames);
    }
    void setProgram(VstInt32 program) override;
    void setProgramName(char* name) override { core.setProgramName(name); }
    void getProgramName(char* name) override { core.getProgramName(name); }
    void getParameterLabel(VstInt32 index, char* label) override { core.getParameterLabel(index, label); }
    void getParameterDisplay(VstInt32 index, char* text) override { core.getParameterDisplay(index, text); }
    void getParameterName(VstInt32 index, char* text) override { core.getParameterName(index, text); }
    float getVu() override { return core.takeVu(); }
    void suspend() override { core.suspend(); }

private:
    RingModCore core;
};
