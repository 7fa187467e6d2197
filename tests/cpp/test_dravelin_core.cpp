// Dravelin's core on its own, under a shell of a few lines as another plug-in
// format's would be: no VST 2 declaration anywhere in this program. It renders
// every value the plug-in renders through its binary interface.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dravelin/core/ringmod_core.h"
#include "dravelin_blocks.h"

// The VST 2 header defines its calling convention's macro: a core that reached
// that header would bring it here.
#ifdef VSTCALLBACK
#error "the core reaches the VST 2 declarations"
#endif

using namespace dravelin_test;

namespace {

// The shell: keeps its format's sample rate and hands everything else to the core.
class CoreShell : public BlockTarget {
public:
    void setSampleRate(float r) override { rate = r; }
    void selectProgram(int program) override { core.setProgram(program, rate); }
    void set(int index, float value) override { core.setParameter(index, value, rate); }
    Stereo processReplacing(const Stereo& in) override {
        Stereo out(in.left.size(), -7.0f);  // anything but the result
        run(in, out, false);
        return out;
    }
    Stereo process(const Stereo& in, const Stereo& prior) override {
        Stereo out = prior;
        run(in, out, true);
        return out;
    }

    RingModCore& ringMod() { return core; }

private:
    void run(const Stereo& in, Stereo& out, bool accumulate) {
        Stereo input = in;
        float* ins[2] = {input.left.data(), input.right.data()};
        float* outs[2] = {out.left.data(), out.right.data()};
        const auto frames = static_cast<std::int32_t>(in.left.size());
        if (accumulate)
            core.processAccumulating(ins, outs, frames);
        else
            core.processReplacing(ins, outs, frames);
    }

    float rate = 44100.0f;
    RingModCore core{rate};
};

std::string text(void (RingModCore::*get)(int, char*) const, const RingModCore& core, int index) {
    char buf[16];
    std::memset(buf, 0, sizeof buf);
    (core.*get)(index, buf);
    return buf;
}

TEST(DravelinCore, RendersThePluginsReferenceBlocksValueForValue) {
    EXPECT_EQ(compareBlocks(DRAVELIN_REFERENCE, [] { return std::make_unique<CoreShell>(); }), 0);
}

TEST(DravelinCore, KeepsItsParametersTextsAndProgramsWithoutAHost) {
    CoreShell shell;
    RingModCore& core = shell.ringMod();
    EXPECT_EQ(text(&RingModCore::getParameterName, core, 7), "LFO rtrg.");
    EXPECT_EQ(text(&RingModCore::getParameterLabel, core, 0), "Hz       ");
    EXPECT_EQ(text(&RingModCore::getParameterDisplay, core, 0), "1000");
    EXPECT_EQ(text(&RingModCore::getParameterName, core, RingModCore::kNumParams), "");

    shell.selectProgram(3);
    core.setProgramName("Bells");
    shell.set(RingModCore::kDepth, 0.3f);
    shell.selectProgram(5);
    char name[RingModProgram::kNameSize];
    core.getProgramName(name);
    EXPECT_STREQ(name, "Init");
    EXPECT_EQ(core.getParameter(RingModCore::kDepth), 1.0f);
    shell.selectProgram(3);
    core.getProgramName(name);
    EXPECT_STREQ(name, "Bells");
    EXPECT_EQ(core.getParameter(RingModCore::kDepth), 0.3f);
    EXPECT_EQ(text(&RingModCore::getParameterDisplay, core, RingModCore::kDepth), "30.00%");
    EXPECT_EQ(core.currentProgram(), 3);
}

}  // namespace
