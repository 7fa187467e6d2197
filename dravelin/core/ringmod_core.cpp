// RingModCore outside the signal path: construction, program bank, parameters
// and their texts. The signal path is in ringmod_process.cpp.
#include "dravelin/core/ringmod_core.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "dravelin/core/shapes.h"

namespace {

using dravelin::kNumShapes;
using dravelin::kShapeNames;
using dravelin::kSilentShape;

// The decibel text of a threshold of 0, which has no level in dB.
constexpr const char kMinusInfinity[] = "   -Inf  ";

// Longest display text for values from 0 to 1 is eleven characters ("-897.069 dB"
// for the smallest positive float); formatted texts never write more than this.
constexpr std::size_t kDisplaySize = 12;

// The shapes' names are copied whole: each must fit the same twelve bytes.
constexpr bool shapeNamesFit() {
    for (const char* name : kShapeNames) {
        if (std::char_traits<char>::length(name) >= kDisplaySize) return false;
    }
    return true;
}
static_assert(shapeNamesFit(), "a shape's name is longer than a display text may be");

void copyText(char* dst, const char* src) { std::memcpy(dst, src, std::strlen(src) + 1); }

// Double to float without undefined behaviour for values beyond the float range.
float toFloat(double d) {
    if (d > FLT_MAX) return INFINITY;
    if (d < -FLT_MAX) return -INFINITY;
    return static_cast<float>(d);
}

// The curves from a normalized value v to what it sets. Setting a parameter and
// showing it both go through them, so a display shows exactly what the
// oscillators run at.

// A whole number of Hz from 1 to 20000: v * v * 19999 + 1 in double precision,
// taken to the nearest float and truncated.
float carrierHz(float v) { return std::trunc(toFloat(static_cast<double>(v) * v * 19999.0 + 1.0)); }

// 0.01 to 20 Hz, not truncated: v * v * 19.99 + 0.01 as the nearest float.
float lfoHz(float v) { return toFloat(static_cast<double>(v) * v * 19.99 + 0.01); }

// One band per shape over 0..1, the band truncated toward zero (so -1 < band < 0
// is still shape 0); anything outside the bands is the silent shape, and a band
// the integer cannot hold is never converted.
std::int32_t shapeIndex(float v) {
    constexpr double kBands = kNumShapes;
    double band = v * 0.999 * kBands;
    return (band > -1.0 && band < kBands) ? static_cast<std::int32_t>(band) : kSilentShape;
}

void carrierHzText(float v, char* text) { std::snprintf(text, kDisplaySize, "%.0f", carrierHz(v)); }

void lfoHzText(float v, char* text) { std::snprintf(text, kDisplaySize, "%1.2f", lfoHz(v)); }

// The silent shape has no name: nothing is written.
void shapeText(float v, char* text) {
    const std::int32_t shape = shapeIndex(v);
    if (shape >= 0 && shape < kNumShapes) copyText(text, kShapeNames[shape]);
}

void percentText(float v, char* text) { std::snprintf(text, kDisplaySize, "%3.2f%%", v * 100.0); }

void decibelText(float v, char* text) {
    if (v > 0.0f)
        std::snprintf(text, kDisplaySize, "%.3f dB", 20.0 * std::log10(static_cast<double>(v)));
    else
        copyText(text, kMinusInfinity);
}

}  // namespace

// Names and labels are nine characters each; parameters 5 and 6 share a name.
const RingModCore::Parameter RingModCore::kParams[kNumParams] = {
    {"Frequency", "Hz       ", 0.2236f, carrierHzText, &RingModValues::frequency},
    {"Depth    ", "         ", 1.0f, percentText, &RingModValues::depth},
    {"Osc.     ", "Waveform ", 0.0f, shapeText, &RingModValues::oscWaveform},
    {"LFO Freq ", "Hz       ", 0.22254f, lfoHzText, &RingModValues::lfoFrequency},
    {"LFO      ", "Waveform ", 0.0f, shapeText, &RingModValues::lfoWaveform},
    {"LFO to   ", "Freq.    ", 0.0f, percentText, &RingModValues::lfoToFrequency},
    {"LFO to   ", "Depth    ", 0.0f, percentText, &RingModValues::lfoToDepth},
    {"LFO rtrg.", "Threshold", 1.0f, decibelText, &RingModValues::retriggerThreshold},
};

RingModProgram::RingModProgram() {
    for (const RingModCore::Parameter& p : RingModCore::kParams) this->*p.field = p.defaultValue;
}

RingModCore::RingModCore(float sampleRate) { setProgram(0, sampleRate); }

const RingModCore::Parameter* RingModCore::parameter(int index) {
    return (index >= 0 && index < kNumParams) ? &kParams[index] : nullptr;
}

void RingModCore::setProgram(int program, float sampleRate) {
    if (program < 0 || program >= kNumPrograms) return;
    current = program;
    // Read from a copy: setParameter stores each value back into this program.
    const RingModProgram stored = programs[program];
    for (int i = 0; i < kNumParams; ++i) setParameter(i, stored.*kParams[i].field, sampleRate);
}

void RingModCore::setProgramName(const char* name) {
    char* dst = programs[current].name;
    std::size_t n = 0;
    while (n < RingModProgram::kNameSize - 1 && name[n]) ++n;
    std::memcpy(dst, name, n);
    dst[n] = '\0';
}

void RingModCore::getProgramName(char* name) const { copyText(name, programs[current].name); }

void RingModCore::setParameter(int index, float value, float sampleRate) {
    const Parameter* param = parameter(index);
    if (!param) return;
    programs[current].*param->field = value;
    this->*param->field = value;
    const double halfRate = 0.5 * sampleRate;
    switch (index) {
    case kFrequency:
        frequencyHz = carrierHz(value);
        baseIncrement = oscIncrement = toFloat(frequencyHz / halfRate);
        break;
    case kOscWaveform: oscWaveformIndex = shapeIndex(value); break;
    case kLfoFrequency:
        lfoFrequencyHz = lfoHz(value);
        lfoIncrement = toFloat(lfoFrequencyHz / halfRate);
        break;
    case kLfoWaveform: lfoWaveformIndex = shapeIndex(value); break;
    default: break;  // depth, routings and threshold are read as they are
    }
}

float RingModCore::getParameter(int index) const {
    const Parameter* param = parameter(index);
    return param ? this->*param->field : 0.0f;
}

void RingModCore::getParameterName(int index, char* text) const {
    if (const Parameter* param = parameter(index)) copyText(text, param->name);
}

void RingModCore::getParameterLabel(int index, char* label) const {
    if (const Parameter* param = parameter(index)) copyText(label, param->label);
}

void RingModCore::getParameterDisplay(int index, char* text) const {
    if (const Parameter* param = parameter(index)) param->display(this->*param->field, text);
}

float RingModCore::takeVu() {
    float v = vu;
    vu = 0.0f;
    return v;
}

void RingModCore::suspend() {
    oscPhase = lfoPhase = -1.0f;
    oscCount = lfoCount = kCountOfMinusOne;
}
