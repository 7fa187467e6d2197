// Dravelin as a host first meets it: entry points, the AEffect record, the opcodes
// it answers and closing an instance.
#include <gtest/gtest.h>

#include <initializer_list>

#include "dravelin_host.h"

using namespace dravelin_test;

namespace {

// The test parameter is the name of an exported symbol, which each TEST_P passes to entryPoint()
// to get the function under test.
class EntryPoint : public ::testing::TestWithParam<const char*> {};

TEST_P(EntryPoint, AsksTheHostVersionOnceAndReturnsANewInstance) {
    // The argument is the version the fake host will answer. The reset also starts the call log
    // afresh, which the exact counts below depend on because the log is shared by all tests.
    HostCalls::reset(2);
    VstPluginEntry entry = entryPoint(GetParam());
    ASSERT_NE(entry, nullptr);
    AEffect* first = entry(hostCallback);
    ASSERT_NE(first, nullptr);
    // This is an ASSERT because calls[0] is read next and must exist.
    ASSERT_EQ(HostCalls::calls.size(), 1u);
    // This reference is only for the checks before the second entry call, since that call adds a
    // record and growing the log may leave the reference dangling.
    const HostCalls::Call& call = HostCalls::calls[0];
    EXPECT_EQ(call.effect, nullptr);
    EXPECT_EQ(call.opcode, audioMasterVersion);
    EXPECT_EQ(call.index, 0);
    EXPECT_EQ(call.value, 0);
    EXPECT_EQ(call.ptr, nullptr);
    EXPECT_EQ(call.opt, 0.0f);

    AEffect* second = entry(hostCallback);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first->object, second->object);
    // Independent instances: a change in one leaves the other alone.
    first->setParameter(first, 1, 0.25f);
    // Parameter 1 starts at 1.0, so reading 0.25 here would mean that both instances share their
    // parameter storage.
    EXPECT_EQ(second->getParameter(second, 1), 1.0f);
    // These instances come straight from the entry function with no Instance wrapper, so the test
    // has to close each one itself and must not use the pointers afterwards.
    EXPECT_EQ(first->dispatcher(first, effClose, 0, 0, nullptr, 0.0f), 1);
    EXPECT_EQ(second->dispatcher(second, effClose, 0, 0, nullptr, 0.0f), 1);
    // Nothing else was asked of the host, closing included.
    EXPECT_EQ(HostCalls::calls.size(), 2u);
}

TEST_P(EntryPoint, ReturnsNoInstanceWhenTheHostAnswersVersionZero) {
    HostCalls::reset(0);
    VstPluginEntry entry = entryPoint(GetParam());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(hostCallback), nullptr);
    ASSERT_EQ(HostCalls::calls.size(), 1u);
    EXPECT_EQ(HostCalls::calls[0].opcode, audioMasterVersion);
    // The answer is static state and would outlast this test. Leaving it at 0 would make a later
    // test that opens an instance without its own reset get null.
    HostCalls::reset(2);
}

TEST_P(EntryPoint, ReturnsNoInstanceWithoutAHostCallback) {
    VstPluginEntry entry = entryPoint(GetParam());
    ASSERT_NE(entry, nullptr);
    // The null check has to come before the version query, as calling through a null callback
    // would crash the test program instead of failing one test.
    EXPECT_EQ(entry(nullptr), nullptr);
}

// Both exported names must behave alike, so the three tests above run twice, giving six cases.
INSTANTIATE_TEST_SUITE_P(Dravelin, EntryPoint, ::testing::Values("VSTPluginMain", "main"));

TEST(DravelinRecord, HoldsTheValuesAHostReads) {
    Instance fx;
    const AEffect* e = fx.effect();
    EXPECT_EQ(e->magic, kEffectMagic);
    EXPECT_EQ(e->numPrograms, 16);
    EXPECT_EQ(e->numParams, 8);
    EXPECT_EQ(e->numInputs, 2);
    EXPECT_EQ(e->numOutputs, 2);
    // 0x1C is 0x04 + 0x08 + 0x10. The whole word is compared, so an extra flag fails just as a
    // missing one does.
    EXPECT_EQ(e->flags, 0x1C);
    EXPECT_EQ(e->initialDelay, 0);
    EXPECT_EQ(e->realQualities, 0);
    EXPECT_EQ(e->offQualities, 0);
    EXPECT_EQ(e->ioRatio, 1.0f);
    EXPECT_NE(e->object, nullptr);
    EXPECT_EQ(e->uniqueID, 0x7774715A);  // bytes Z, q, t, w, least significant first
    EXPECT_EQ(e->version, 1);
    EXPECT_NE(e->dispatcher, nullptr);
    EXPECT_NE(e->process, nullptr);
    EXPECT_NE(e->processReplacing, nullptr);
    EXPECT_NE(e->setParameter, nullptr);
    EXPECT_NE(e->getParameter, nullptr);
    // Null tells the host that there is no double-precision path, so it has to use the float
    // callbacks.
    EXPECT_EQ(e->processDoubleReplacing, nullptr);
}

TEST(DravelinDispatcher, IdentifiesItselfAndAnswersZeroBeyondTheFirstGeneration) {
    Instance fx;
    // The characters pack to 0x4E764566, with N in the highest byte.
    EXPECT_EQ(fx.dispatch(effIdentify), ('N' << 24) | ('v' << 16) | ('E' << 8) | 'f');
    // Every opcode in the loop receives this buffer, so text written by one of them shows up in
    // the comparison after it.
    char text[64] = "untouched";
    // The element type is spelled out so that opcode names and the plain integer 99 can share one
    // list.
    for (VstInt32 op : std::initializer_list<VstInt32>{effEditGetRect,
                                                       effEditOpen,
                                                       effEditClose,
                                                       effEditDraw,
                                                       effEditMouse,
                                                       effEditKey,
                                                       effEditIdle,
                                                       effEditTop,
                                                       effEditSleep,
                                                       effGetChunk,
                                                       effProcessEvents,
                                                       effCanDo,
                                                       effGetProductString,
                                                       effGetVendorString,
                                                       effGetEffectName,
                                                       effGetParameterProperties,
                                                       effGetProgramNameIndexed,
                                                       effGetNumProgramCategories,
                                                       effGetVstVersion,
                                                       99}) {
        EXPECT_EQ(fx.dispatch(op, 0, 0, text), 0) << "opcode " << op;
    }
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(fx.dispatch(effOpen), 0);
    EXPECT_EQ(fx.dispatch(effGetVu), 0);
}

TEST(DravelinDispatcher, KeepsTheProgramAndIgnoresProgramsOutOfRange) {
    Instance fx;
    EXPECT_EQ(fx.dispatch(effGetProgram), 0);
    // With 16 programs the valid numbers are 0 to 15, so this is the last one.
    fx.selectProgram(15);
    EXPECT_EQ(fx.dispatch(effGetProgram), 15);
    for (VstIntPtr bad : {VstIntPtr(16), VstIntPtr(1000), VstIntPtr(-1), VstIntPtr(1) << 40}) {
        // Program 15 is still selected when the loop starts, so without this step the first
        // ignored request would leave 15, not the expected 0.
        fx.selectProgram(static_cast<VstInt32>(0));
        fx.dispatch(effSetProgram, 0, bad);
        EXPECT_EQ(fx.dispatch(effGetProgram), 0) << "program " << bad;
    }
}

TEST(DravelinDispatcher, TextRequestsWithoutABufferWriteNothing) {
    Instance fx;
    for (VstInt32 op : std::initializer_list<VstInt32>{effSetProgramName, effGetProgramName, effGetParamLabel,
                                                       effGetParamDisplay, effGetParamName}) {
        EXPECT_EQ(fx.dispatch(op, 0, 0, nullptr), 0) << "opcode " << op;
    }
    // The list includes effSetProgramName, so the unchanged name of program 0 shows that a null
    // pointer did not rename it.
    EXPECT_EQ(fx.programName(), "Init");
}

TEST(DravelinDispatcher, CloseAnswersOne) {
    Instance fx;
    // Turning the mains on first means that the instance is closed while running, without being
    // suspended beforehand.
    fx.dispatch(effMainsChanged, 0, 1);
    EXPECT_EQ(fx.close(), 1);
}

}  // namespace
