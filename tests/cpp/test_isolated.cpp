// The isolated proxy through the binary interface: each dispatcher call with a
// payload (texts, properties, chunks) answers as the same plug-in does
// in-process, and a failed host process leaves a proxy that answers 0.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/formats/vst2/isolated_proxy.h"
#include "native/formats/vst2/vst2_loader.h"

namespace {

using namespace sondrel;

// Loads one plug-in twice, once into the test process and once behind a proxy whose host program
// runs it in a process of its own, and sends both copies the same calls. Results are compared
// directly, so the in-process copy serves as the expected value and few answers of the real
// plug-in are written down here. Two further tests use the proxy alone: one lets its process crash
// during a call, the other names a host program that does not exist.
const std::string kFixtures = FIXTURE_DIR;
constexpr const char kLsp[] = "/usr/lib/vst/lsp-plugins/compressor-stereo.so";

struct Loaded {
    AEffect* local = nullptr;
    AEffect* remote = nullptr;
    ~Loaded() { isolated_release(remote); }
};

// Fills a reference instead of returning a value because the fatal ASSERT macros only compile in a
// function returning void. The last two checks make sure a comparison is between a proxy and a
// direct instance, not two of a kind.
void load_both(const std::string& path, Loaded& both) {
    const char* error = nullptr;
    both.local = vst_plugin(path.c_str(), &error);
    ASSERT_NE(both.local, nullptr) << error;
    IsolatedFailure failure;
    both.remote = isolated_plugin(HOST_PROGRAM, path.c_str(), IsolatedLimits{}, -1, &error, nullptr, &failure);
    ASSERT_NE(both.remote, nullptr) << failure.text;
    ASSERT_TRUE(isolated_is_proxy(both.remote));
    ASSERT_FALSE(isolated_is_proxy(both.local));
}

// The plug-in hands out a pointer to memory it owns, so the bytes are copied before another call
// can change them. A size of zero or less, or a null pointer, gives an empty vector.
std::vector<unsigned char> chunk_of(AEffect* e, VstInt32 preset) {
    void* data = nullptr;
    const VstIntPtr size = e->dispatcher(e, effGetChunk, preset, 0, &data, 0);
    if (size <= 0 || !data) return {};
    const auto* bytes = static_cast<const unsigned char*>(data);
    return std::vector<unsigned char>(bytes, bytes + size);
}

TEST(Isolated, ChunksLargerThanTheSharedAreaGoBothWays) {
    Loaded both;
    load_both(kFixtures + "/faulty_none.so", both);
    const std::vector<unsigned char> local = chunk_of(both.local, 0), remote = chunk_of(both.remote, 0);
    // 3 << 20 is 3145728 bytes. Being fatal, this check also guarantees room for the memcpy below.
    ASSERT_EQ(remote.size(), std::size_t(3) << 20);
    EXPECT_TRUE(remote == local);
    std::vector<unsigned char> changed = remote;
    const float values[2] = {0.125f, 0.875f};
    // The fixture's chunk begins with its parameters as floats: bytes 0 to 3 become 0.125 and
    // bytes 4 to 7 become 0.875, which parameter 1 must then read back.
    std::memcpy(changed.data(), values, sizeof values);
    EXPECT_EQ(both.remote->dispatcher(both.remote, effSetChunk, 0, static_cast<VstIntPtr>(changed.size()),
                                      changed.data(), 0),
              1);
    EXPECT_EQ(both.remote->getParameter(both.remote, 1), 0.875f);
    EXPECT_TRUE(chunk_of(both.remote, 0) == changed);
    // The in-process copy is a plug-in of its own.
    EXPECT_EQ(both.local->getParameter(both.local, 1), 0.25f);
}

TEST(Isolated, EveryQueryOfARealPluginAnswersAsInProcess) {
    Loaded both;
    load_both(kLsp, both);
    AEffect* sides[2] = {both.local, both.remote};
    for (VstInt32 opcode : {effGetEffectName, effGetVendorString, effGetProductString, effGetProgramName}) {
        VstText a, b;
        EXPECT_EQ(vst_get_text(sides[0], opcode, 0, 0, a), vst_get_text(sides[1], opcode, 0, 0, b));
        EXPECT_STREQ(a, b) << "opcode " << opcode;
    }
    // Fatal, since the loop uses the local count to index both sides.
    ASSERT_EQ(both.remote->numParams, both.local->numParams);
    for (VstInt32 i = 0; i < both.local->numParams; ++i) {
        for (VstInt32 opcode : {effGetParamName, effGetParamLabel, effGetParamDisplay}) {
            VstText a, b;
            vst_get_text(sides[0], opcode, i, 0, a);
            vst_get_text(sides[1], opcode, i, 0, b);
            EXPECT_STREQ(a, b) << "parameter " << i << " opcode " << opcode;
        }
        VstParameterProperties pa, pb;
        // Zeroed first because memcmp also compares padding and fields the plug-in leaves alone.
        std::memset(&pa, 0, sizeof pa);
        std::memset(&pb, 0, sizeof pb);
        // A value other than zero, so a field the plug-in does not write must come back through
        // the proxy unchanged too.
        pa.maxInteger = pb.maxInteger = -2;
        EXPECT_EQ(sides[0]->dispatcher(sides[0], effGetParameterProperties, i, 0, &pa, 0),
                  sides[1]->dispatcher(sides[1], effGetParameterProperties, i, 0, &pb, 0));
        EXPECT_EQ(std::memcmp(&pa, &pb, sizeof pa), 0) << "parameter " << i;
        EXPECT_EQ(sides[0]->getParameter(sides[0], i), sides[1]->getParameter(sides[1], i));
    }
    for (VstInt32 opcode : {effGetInputProperties, effGetOutputProperties}) {
        VstPinProperties pa, pb;
        std::memset(&pa, 0, sizeof pa);
        std::memset(&pb, 0, sizeof pb);
        EXPECT_EQ(sides[0]->dispatcher(sides[0], opcode, 0, 0, &pa, 0),
                  sides[1]->dispatcher(sides[1], opcode, 0, 0, &pb, 0));
        EXPECT_EQ(std::memcmp(&pa, &pb, sizeof pa), 0);
    }
    for (const char* feature : {"receiveVstMidiEvent", "sendVstMidiEvent", "bypass", "plugAsChannelInsert"})
        EXPECT_EQ(vst_can_do(sides[0], feature), vst_can_do(sides[1], feature)) << feature;
    for (VstInt32 opcode : {effGetPlugCategory, effGetVstVersion, effGetProgram, effGetTailSize})
        EXPECT_EQ(sides[0]->dispatcher(sides[0], opcode, 0, 0, nullptr, 0),
                  sides[1]->dispatcher(sides[1], opcode, 0, 0, nullptr, 0))
            << "opcode " << opcode;
    // The state moves from one to the other: a changed parameter comes across.
    sides[0]->setParameter(sides[0], 1, 0.75f);
    const std::vector<unsigned char> state = chunk_of(sides[0], 0);
    ASSERT_FALSE(state.empty());
    // effSetChunk takes a pointer to non-const data, so it gets a copy of its own.
    std::vector<unsigned char> copy = state;
    sides[1]->dispatcher(sides[1], effSetChunk, 0, static_cast<VstIntPtr>(copy.size()), copy.data(), 0);
    EXPECT_EQ(sides[1]->getParameter(sides[1], 1), sides[0]->getParameter(sides[0], 1));
}

TEST(Isolated, AFailedProcessLeavesAProxyThatAnswersZero) {
    const char* error = nullptr;
    IsolatedFailure failure;
    AEffect* e = isolated_plugin(HOST_PROGRAM, (kFixtures + "/faulty_param_segv.so").c_str(), IsolatedLimits{}, -1,
                                 &error, nullptr, &failure);
    ASSERT_NE(e, nullptr);
    // Loading succeeded, so no failure is recorded until the getParameter call below brings the
    // process down.
    EXPECT_EQ(isolated_failure(e), nullptr);
    EXPECT_EQ(e->getParameter(e, 0), 0.0f);
    const IsolatedFailure* f = isolated_failure(e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->signal, 11);
    EXPECT_EQ(f->text, "the plug-in process ended (signal 11, SIGSEGV)");
    VstText text;
    EXPECT_EQ(vst_get_text(e, effGetParamName, 0, 0, text), 0);
    EXPECT_STREQ(text, "");
    // Starts as a non-null pointer, so finding null afterwards shows that the proxy cleared it.
    void* data = &text;
    EXPECT_EQ(e->dispatcher(e, effGetChunk, 0, 0, &data, 0), 0);
    EXPECT_EQ(data, nullptr);
    // Input of 1 and output preset to 5 tell written silence from a copied input or an untouched
    // buffer.
    float in[8] = {1, 1, 1, 1, 1, 1, 1, 1}, out[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    float* ins[2] = {in, in};
    float* outs[2] = {out, out};
    e->processReplacing(e, ins, outs, 8);
    EXPECT_EQ(out[7], 0.0f);
    isolated_release(e);
}

TEST(Isolated, AMissingProgramIsAFailureToStart) {
    const char* error = nullptr;
    IsolatedFailure failure;
    EXPECT_EQ(isolated_plugin("/nonexistent/sondrel-vst-host", kLsp, IsolatedLimits{}, -1, &error, nullptr,
                              &failure),
              nullptr);
    // The reason arrives in failure.text, while error keeps its null.
    EXPECT_EQ(error, nullptr);
    EXPECT_NE(failure.text.find("could not be started"), std::string::npos) << failure.text;
}

}  // namespace
