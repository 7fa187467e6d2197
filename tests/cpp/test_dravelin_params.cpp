// Dravelin's programs and parameters: names, labels, value curves, display texts
// and what each program remembers.
#include <gtest/gtest.h>

#include <cfloat>
#include <initializer_list>
#include <ostream>
#include <cmath>
#include <string>
#include <vector>

#include "dravelin_host.h"

using namespace dravelin_test;
using dravelin::kNumShapes, dravelin::kShapeNames;

namespace {

// Each row holds what a new instance must answer for one parameter. Texts are compared in full, so
// the blanks that pad names and labels to nine characters count.
struct ParamTexts {
    VstInt32 index;
    const char* name;
    const char* label;
    const char* display;  // of a fresh instance
    float value;          // of a fresh instance
};

const ParamTexts kFresh[] = {
    {0, "Frequency", "Hz       ", "1000", 0.2236f},      {1, "Depth    ", "         ", "100.00%", 1.0f},
    {2, "Osc.     ", "Waveform ", kShapeNames[0], 0.0f}, {3, "LFO Freq ", "Hz       ", "1.00", 0.22254f},
    {4, "LFO      ", "Waveform ", kShapeNames[0], 0.0f}, {5, "LFO to   ", "Freq.    ", "0.00%", 0.0f},
    {6, "LFO to   ", "Depth    ", "0.00%", 0.0f},        {7, "LFO rtrg.", "Threshold", "0.000 dB", 1.0f},
};

// googletest prints a failing parameter through this operator, which it finds because it sits in
// the namespace of ParamTexts.
std::ostream& operator<<(std::ostream& os, const ParamTexts& p) { return os << "param " << p.index; }

class FreshParameter : public ::testing::TestWithParam<ParamTexts> {};

TEST_P(FreshParameter, HasItsNameLabelValueAndDisplay) {
    const ParamTexts& p = GetParam();
    Instance fx;
    const Text name = fx.text(effGetParamName, p.index);
    const Text label = fx.text(effGetParamLabel, p.index);
    const Text display = fx.text(effGetParamDisplay, p.index);
    EXPECT_EQ(name.text, p.name);
    EXPECT_EQ(name.touched, 10u);  // nine characters and the zero
    EXPECT_EQ(label.text, p.label);
    EXPECT_EQ(label.touched, 10u);
    EXPECT_EQ(display.text, p.display);
    EXPECT_EQ(display.touched, display.text.size() + 1);
    // Exact equality on purpose: a value that went through a conversion and back would differ in
    // its last bits.
    EXPECT_EQ(fx.get(p.index), p.value);
}

INSTANTIATE_TEST_SUITE_P(Dravelin, FreshParameter, ::testing::ValuesIn(kFresh));

// One value set on a fresh instance and the text it must then show. The rows sit close to rounding
// and band limits.
struct Shown {
    VstInt32 index;
    float value;
    const char* display;
};

const Shown kShown[] = {
    // Carrier frequency: a whole number of Hz, v * v * 19999 + 1.
    {0, 0.0f, "1"},
    {0, 0.5f, "5000"},
    {0, 1.0f, "20000"},
    {0, 0.2236f, "1000"},
    // LFO frequency: v * v * 19.99 + 0.01.
    {3, 0.0f, "0.01"},
    {3, 0.5f, "5.01"},
    {3, 1.0f, "20.00"},
    {3, 0.22254f, "1.00"},
    // Percent texts.
    {1, 1.0f, "100.00%"},
    {1, 0.5f, "50.00%"},
    {1, 0.0f, "0.00%"},
    {5, 0.3f, "30.00%"},
    {6, 0.125f, "12.50%"},
    // Decibel texts, and minus infinity for zero and below.
    {7, 1.0f, "0.000 dB"},
    {7, 0.5f, "-6.021 dB"},
    {7, 0.0f, "   -Inf  "},
    {7, -0.5f, "   -Inf  "},
    {7, FLT_TRUE_MIN, "-897.069 dB"},
};

// The shape parameters' bands, the carrier's and the LFO's: shape k's starts at
// k / (0.999 n) of n shapes, so 1 lies in the last, and the band is truncated
// toward zero, so a little below 0 is still the first shape. Each edge from just
// below and just above; beyond the last band no shape has a name (kBeyondTheBands).
double bandEdge(int k) { return k / (0.999 * kNumShapes); }

std::vector<Shown> shapeBands() {
    std::vector<Shown> shown;
    for (VstInt32 index : {2, 4}) {
        for (int k = 0; k <= kNumShapes; ++k) {
            if (k > 0) shown.push_back({index, static_cast<float>(bandEdge(k) * (1 - 1e-6)), kShapeNames[k - 1]});
            if (k < kNumShapes)
                shown.push_back({index, static_cast<float>(bandEdge(k) * (1 + 1e-6)), kShapeNames[k]});
        }
        shown.push_back({index, 0.0f, kShapeNames[0]});
        shown.push_back({index, -0.1f, kShapeNames[0]});
        shown.push_back({index, 1.0f, kShapeNames[kNumShapes - 1]});
    }
    return shown;
}

std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "param " << s.index << " at " << s.value;
}

class DisplayText : public ::testing::TestWithParam<Shown> {};

TEST_P(DisplayText, FollowsTheValueCurve) {
    const Shown& s = GetParam();
    Instance fx;
    fx.set(s.index, s.value);
    const Text display = fx.text(effGetParamDisplay, s.index);
    EXPECT_EQ(display.text, s.display);
    EXPECT_EQ(display.touched, display.text.size() + 1);
    // The value comes back as it was set, even the rows below zero: the text treats -0.5 as minus
    // infinity, but the stored value is not clamped.
    EXPECT_EQ(fx.get(s.index), s.value);
}

INSTANTIATE_TEST_SUITE_P(Dravelin, DisplayText, ::testing::ValuesIn(kShown));
INSTANTIATE_TEST_SUITE_P(DravelinShapes, DisplayText, ::testing::ValuesIn(shapeBands()));

// Values beyond 0..1 reach the plug-in from hosts too; their texts stay within the
// twelve bytes the texts of 0..1 need, and shapes beyond the bands have no name.
struct Beyond {
    VstInt32 index;
    float value;
};

// For shapes, -0.2 is just far enough out: -0.2 * 6.993 = -1.3986 cuts to -1, whereas -0.1 still
// cuts to 0.
const Beyond kBeyond[] = {
    {0, 1e10f},  {0, FLT_MAX}, {0, -1e30f},   {0, NAN},     {0, INFINITY},  {1, 1e30f},
    {1, -1e30f}, {3, 1e20f},   {3, -FLT_MAX}, {5, FLT_MAX}, {6, -INFINITY}, {7, FLT_MAX},
    {2, 1.1f},   {2, -0.2f},   {2, 1e30f},    {2, NAN},     {4, 7.0f},      {4, -INFINITY},
};

// Just above the last band of each shape parameter.
const Beyond kBeyondTheBands[] = {
    {2, static_cast<float>(bandEdge(kNumShapes) * (1 + 1e-6))},
    {4, static_cast<float>(bandEdge(kNumShapes) * (1 + 1e-6))},
};

std::ostream& operator<<(std::ostream& os, const Beyond& b) {
    return os << "param " << b.index << " at " << b.value;
}

class OutOfRange : public ::testing::TestWithParam<Beyond> {};

// No read-back of the value here, since NAN is unequal to itself and its row would fail.
TEST_P(OutOfRange, DisplayStaysWithinTwelveBytes) {
    const Beyond& b = GetParam();
    Instance fx;
    fx.set(b.index, b.value);
    const Text display = fx.text(effGetParamDisplay, b.index);
    EXPECT_LE(display.touched, 12u) << display.text;
    // A shape outside the bands writes nothing at all, not even a closing zero.
    if (b.index == 2 || b.index == 4) {
        EXPECT_EQ(display.touched, 0u) << display.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Dravelin, OutOfRange, ::testing::ValuesIn(kBeyond));
INSTANTIATE_TEST_SUITE_P(DravelinShapes, OutOfRange, ::testing::ValuesIn(kBeyondTheBands));

TEST(DravelinParameters, IndexesOutsideZeroToSevenChangeAndWriteNothing) {
    Instance fx;
    // 8 is the first index past the end and -1 the last before the start.
    for (VstInt32 index : {8, -1, 100}) {
        fx.set(index, 0.77f);
        EXPECT_EQ(fx.get(index), 0.0f);
        for (VstInt32 op : std::initializer_list<VstInt32>{effGetParamName, effGetParamLabel, effGetParamDisplay})
            EXPECT_EQ(fx.text(op, index).touched, 0u) << "opcode " << op << " index " << index;
    }
    // A set with a bad index that landed in a neighbouring parameter would show up here.
    for (const ParamTexts& p : kFresh) EXPECT_EQ(fx.get(p.index), p.value);
}

TEST(DravelinPrograms, AllSixteenAreNamedInit) {
    Instance fx;
    for (VstInt32 program = 0; program < 16; ++program) {
        fx.selectProgram(program);
        const Text name = fx.text(effGetProgramName);
        EXPECT_EQ(name.text, "Init") << "program " << program;
        EXPECT_EQ(name.touched, 5u);
    }
}

// Going to program 5 and back shows that the name is kept with its program and is not one name for
// the instance.
TEST(DravelinPrograms, RenamingChangesOnlyTheCurrentProgram) {
    Instance fx;
    fx.selectProgram(3);
    fx.rename("Bells");
    fx.selectProgram(5);
    EXPECT_EQ(fx.programName(), "Init");
    fx.selectProgram(3);
    EXPECT_EQ(fx.programName(), "Bells");
}

TEST(DravelinPrograms, LongNamesAreCutToTwentyThreeCharacters) {
    Instance fx;
    const std::string longName = "A very long program name indeed, longer than any host shows";
    fx.rename(longName.c_str());
    const Text name = fx.text(effGetProgramName);
    // The first 23 characters are "A very long program nam"; the closing zero makes 24 bytes.
    EXPECT_EQ(name.text, longName.substr(0, 23));
    EXPECT_EQ(name.touched, 24u);
    // An empty name is kept as it is and does not turn back into Init.
    fx.rename("");
    EXPECT_EQ(fx.programName(), "");
}

TEST(DravelinPrograms, EachRemembersItsOwnParameters) {
    Instance fx;
    fx.selectProgram(2);
    fx.set(1, 0.3f);
    fx.set(2, shapeValue(dravelin::kSawDown));
    fx.selectProgram(0);
    EXPECT_EQ(fx.get(1), 1.0f);
    EXPECT_EQ(fx.text(effGetParamDisplay, 2).text, kShapeNames[0]);
    fx.selectProgram(2);
    EXPECT_EQ(fx.get(1), 0.3f);
    EXPECT_EQ(fx.text(effGetParamDisplay, 1).text, "30.00%");
    EXPECT_EQ(fx.text(effGetParamDisplay, 2).text, kShapeNames[dravelin::kSawDown]);
}

TEST(DravelinPrograms, VuAlwaysAnswersZero) {
    Instance fx;
    // A block is processed first, so the zero is not just the answer of an instance that has done
    // nothing.
    fx.processReplacing(Stereo(256, 0.9f));
    EXPECT_EQ(fx.dispatch(effGetVu), 0);
    EXPECT_EQ(fx.dispatch(effGetVu), 0);
}

}  // namespace
