// RingMod outside the signal path: construction, program bank, parameters and
// their texts. The signal path is in ringmod_process.cpp.
#include "dravelin/ringmod.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "dravelin/waveshape.h"

namespace {

struct ParamText {
    const char* name;
    const char* label;
};

// Names and labels are nine characters each; parameters 5 and 6 share a name.
constexpr ParamText kParamText[RingMod::kNumParams] = {
    {"Frequency", "Hz       "}, {"Depth    ", "         "}, {"Osc.     ", "Waveform "},
    {"LFO Freq ", "Hz       "}, {"LFO      ", "Waveform "}, {"LFO to   ", "Freq.    "},
    {"LFO to   ", "Depth    "}, {"LFO rtrg.", "Threshold"},
};

constexpr const char* kShapeName[dravelin::kNumShapes] = {
    "SINE    ", "TRI     ", "SQUARE  ", "SAW UP  ", "SAW DOWN", "EXP UP  ", "EXP DOWN",
};

constexpr const char kMinusInfinity[] = "   -Inf  ";

// Longest display text for values from 0 to 1 is eleven characters ("-897.069 dB"
// for the smallest positive float); formatted texts never write more than this.
constexpr std::size_t kDisplaySize = 12;

void copyText(char* dst, const char* src) { std::memcpy(dst, src, std::strlen(src) + 1); }

// Double to float without undefined behaviour for values beyond the float range.
float toFloat(double d) {
    if (d > FLT_MAX) return INFINITY;
    if (d < -FLT_MAX) return -INFINITY;
    return static_cast<float>(d);
}

// The shape band of a normalized value: seven bands over 0..1; anything outside
// 0..6 is the silent shape.
VstInt32 shapeIndex(float v) {
    double band = v * 0.999 * 7.0;
    return (band > -1.0 && band < 7.0) ? static_cast<VstInt32>(band) : dravelin::kSilentShape;
}

}  // namespace

float RingModProgram::* const RingMod::kProgramField[kNumParams] = {
    &RingModProgram::frequency,      &RingModProgram::depth,       &RingModProgram::oscWaveform,
    &RingModProgram::lfoFrequency,   &RingModProgram::lfoWaveform, &RingModProgram::lfoToFrequency,
    &RingModProgram::lfoToDepth,     &RingModProgram::retriggerThreshold,
};

float RingMod::* const RingMod::kCurrentField[kNumParams] = {
    &RingMod::frequency,      &RingMod::depth,       &RingMod::oscWaveform, &RingMod::lfoFrequency,
    &RingMod::lfoWaveform,    &RingMod::lfoToFrequency, &RingMod::lfoToDepth, &RingMod::retriggerThreshold,
};

RingMod::RingMod(audioMasterCallback host) : AudioEffect(host, kNumPrograms, kNumParams) {
    programs = new (std::nothrow) RingModProgram[kNumPrograms];
    if (programs) setProgram(0);
    setNumInputs(2);
    setNumOutputs(2);
    canMono(true);
    setUniqueID(kRingModUniqueID);
    hasVu(true);
    canProcessReplacing(true);
}

RingMod::~RingMod() { delete[] programs; }

void RingMod::setProgram(VstInt32 program) {
    if (!programs || program < 0 || program >= kNumPrograms) return;
    curProgram = program;
    const RingModProgram stored = programs[program];
    for (int i = 0; i < kNumParams; ++i) setParameter(i, stored.*kProgramField[i]);
}

void RingMod::setProgramName(char* name) {
    // Longer names are cut to what the program holds.
    char* dst = programs[curProgram].name;
    std::size_t n = 0;
    while (n < RingModProgram::kNameSize - 1 && name[n]) ++n;
    std::memcpy(dst, name, n);
    dst[n] = '\0';
}

void RingMod::getProgramName(char* name) { copyText(name, programs[curProgram].name); }

void RingMod::setParameter(VstInt32 index, float value) {
    if (index < 0 || index >= kNumParams) return;
    programs[curProgram].*kProgramField[index] = value;
    this->*kCurrentField[index] = value;
    const double halfRate = 0.5 * getSampleRate();
    switch (index) {
    case 0:
        // A whole number of Hz, so the display shows exactly the carrier's frequency.
        frequencyHz = std::trunc(toFloat(static_cast<double>(value) * value * 19999.0 + 1.0));
        baseIncrement = oscIncrement = toFloat(frequencyHz / halfRate);
        break;
    case 2: oscWaveformIndex = shapeIndex(value); break;
    case 3:
        lfoFrequencyHz = toFloat(static_cast<double>(value) * value * 19.99 + 0.01);
        lfoIncrement = toFloat(lfoFrequencyHz / halfRate);
        break;
    case 4: lfoWaveformIndex = shapeIndex(value); break;
    default: break;  // depth, routings and threshold are read as they are
    }
}

float RingMod::getParameter(VstInt32 index) {
    return (index >= 0 && index < kNumParams) ? this->*kCurrentField[index] : 0.0f;
}

void RingMod::getParameterName(VstInt32 index, char* text) {
    if (index >= 0 && index < kNumParams) copyText(text, kParamText[index].name);
}

void RingMod::getParameterLabel(VstInt32 index, char* label) {
    if (index >= 0 && index < kNumParams) copyText(label, kParamText[index].label);
}

namespace {

void shapeText(char* text, VstInt32 shape) {
    if (shape >= 0 && shape < dravelin::kNumShapes) copyText(text, kShapeName[shape]);
}

void percentText(char* text, float v) { std::snprintf(text, kDisplaySize, "%3.2f%%", v * 100.0); }

void decibelText(char* text, float v) {
    if (v > 0.0f)
        std::snprintf(text, kDisplaySize, "%.3f dB", 20.0 * std::log10(static_cast<double>(v)));
    else
        copyText(text, kMinusInfinity);
}

}  // namespace

void RingMod::getParameterDisplay(VstInt32 index, char* text) {
    switch (index) {
    case 0: std::snprintf(text, kDisplaySize, "%.0f", frequencyHz); break;
    case 1: percentText(text, depth); break;
    case 2: shapeText(text, oscWaveformIndex); break;
    case 3: std::snprintf(text, kDisplaySize, "%1.2f", lfoFrequencyHz); break;
    case 4: shapeText(text, lfoWaveformIndex); break;
    case 5: percentText(text, lfoToFrequency); break;
    case 6: percentText(text, lfoToDepth); break;
    case 7: decibelText(text, retriggerThreshold); break;
    default: break;
    }
}

float RingMod::getVu() {
    float v = vu;
    vu = 0.0f;
    return v;
}

void RingMod::suspend() { oscPhase = lfoPhase = -1.0f; }
