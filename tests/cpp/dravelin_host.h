// A small VST 2 host for the tests: it loads the built plug-in (Dravelin.so, or
// Dravelin.dll on Windows) through the platform layer and drives its instances
// only through the binary interface (entry, dispatcher, parameters and both
// process entries), as any host does.
#pragma once

#include <string>
#include <vector>

#include "dravelin/core/shapes.h"
#include "dravelin_blocks.h"
#include "vst/vst2.h"

namespace dravelin_test {

// The plug-in file: SONDREL_DRAVELIN when set (an installed copy), else the built one.
std::string pluginPath();

// An exported entry point of the loaded plug-in ("VSTPluginMain" or "main"), or null.
VstPluginEntry entryPoint(const char* name);

// What the host callback has been asked since the last reset, and what it answers
// to audioMasterVersion.
struct HostCalls {
    struct Call {
        AEffect* effect;
        VstInt32 opcode, index;
        VstIntPtr value;
        void* ptr;
        float opt;
    };
    static std::vector<Call> calls;
    static VstIntPtr versionAnswer;
    static void reset(VstIntPtr version = 2);
};

VstIntPtr VSTCALLBACK hostCallback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                   float opt);

// A text the plug-in wrote into a host buffer prefilled with a marker byte.
struct Text {
    std::string text;     // up to the first zero
    std::size_t touched;  // bytes the plug-in wrote: up to the last one that differs from the marker
};

// One plug-in instance, closed with effClose when the test is done with it.
class Instance : public BlockTarget {
public:
    explicit Instance(const char* entry = "VSTPluginMain");
    ~Instance() override;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    AEffect* effect() const { return fx; }
    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                       float opt = 0.0f);
    Text text(VstInt32 opcode, VstInt32 index = 0);
    void set(VstInt32 index, float value) override { fx->setParameter(fx, index, value); }
    float get(VstInt32 index) { return fx->getParameter(fx, index); }
    void setSampleRate(float rate) override { dispatch(effSetSampleRate, 0, 0, nullptr, rate); }
    void selectProgram(VstInt32 program) override { dispatch(effSetProgram, 0, program); }
    std::string programName() { return text(effGetProgramName).text; }
    void rename(const char* name) { dispatch(effSetProgramName, 0, 0, const_cast<char*>(name)); }

    Stereo processReplacing(const Stereo& in) override;
    // The accumulating entry: adds onto a copy of prior.
    Stereo process(const Stereo& in, const Stereo& prior) override;
    // processReplacing with every input sample the same, on both channels.
    std::vector<float> leftOfConstant(std::size_t frames, float value);

    // Hands the instance to effClose; answers what the dispatcher answered.
    VstIntPtr close();

private:
    AEffect* fx;
};

// The carrier's two-parabola sine, 0 at -1, 0 and 1, +1 at -0.5 and -1 at 0.5.
double twoParabolaSine(double x);

}  // namespace dravelin_test
