// The VST3 format against the fixture bundle Notes.vst3, which shows in its
// audio and parameters what the host handed it: notes at their offsets,
// parameter points, the controller's edits, restarts, the transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/formats/vst3/vst3_processor.h"

namespace sondrel {
namespace {

constexpr int kBlock = 512;

std::unique_ptr<Vst3Processor> notes() {
    const char* error = "";
    std::unique_ptr<Vst3Processor> made = Vst3Processor::create(NOTES_BUNDLE, {"Notes", ""}, &error);
    EXPECT_TRUE(made) << NOTES_BUNDLE << ": " << error;
    if (made) {
        EXPECT_TRUE(made->prepare(48000.0, kBlock));
    }
    return made;
}

int param_named(Vst3Processor& plugin, const std::string& name) {
    for (int i = 0; i < plugin.param_count(); ++i)
        if (plugin.param_info(i).name == name) return i;
    ADD_FAILURE() << "no parameter " << name;
    return 0;
}

// One piece of a ramp 1..frames on both channels; the outputs start as garbage.
struct Piece {
    std::vector<float> in = std::vector<float>(kBlock), out0 = std::vector<float>(kBlock, 7.0f),
                       out1 = std::vector<float>(kBlock, 7.0f);
    Piece() {
        for (int i = 0; i < kBlock; ++i) in[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    }
    void run(Vst3Processor& plugin, const std::vector<TimedEvent>& events = {}, const TimeInfo* time = nullptr) {
        const float* ins[] = {in.data(), in.data()};
        float* outs[] = {out0.data(), out1.data()};
        ProcessCall call;
        call.inputs = ins;
        call.outputs = outs;
        call.frames = kBlock;
        call.events = EventSpan{events.data(), events.size()};
        call.time = time;
        plugin.process(call);
    }
};

TEST(Vst3Notes, OneObjectWithItsBusesAndVisibleParameters) {
    std::unique_ptr<Vst3Processor> plugin = notes();
    ASSERT_TRUE(plugin);
    EXPECT_TRUE(plugin->single_object());
    EXPECT_EQ(plugin->layout().inputs, 2);
    EXPECT_EQ(plugin->layout().outputs, 2);
    std::vector<std::string> names;
    for (int i = 0; i < plugin->param_count(); ++i) names.push_back(plugin->param_info(i).name);
    EXPECT_EQ(names, (std::vector<std::string>{"Gain", "Link", "Latency", "Peak", "Tempo"}));
    ParamInfo latency = plugin->param_info(param_named(*plugin, "Latency"));
    EXPECT_EQ(latency.steps, 1001);
    EXPECT_EQ(latency.label, "frames");
    EXPECT_EQ(latency.max, 1000.0);
}

TEST(Vst3Notes, NotesArriveAtTheirOffsetsQueuedOnesAtTheStart) {
    std::unique_ptr<Vst3Processor> plugin = notes();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->queue_event(TimedEvent{0, 3, {0x90, 32, 100}}));
    std::vector<TimedEvent> events = {
        {100, 3, {0x91, 64, 90}}, {300, 3, {0x81, 64, 0}}, {400, 3, {0x90, 16, 0}}, {450, 3, {0xB0, 7, 100}}};
    Piece piece;
    piece.run(*plugin, events);
    std::vector<float> expected(kBlock, 0.0f);
    expected[0] = 32 / 128.0f;
    expected[100] = 64 / 128.0f;
    expected[300] = -64 / 128.0f;
    expected[400] = -16 / 128.0f;  // a note-on of velocity 0 ends the note
    EXPECT_EQ(piece.out1, expected);
    // Main input times the gain (1), the silent auxiliary input added.
    EXPECT_EQ(piece.out0, piece.in);

    Piece next;
    next.run(*plugin);
    EXPECT_EQ(next.out1, std::vector<float>(kBlock, 0.0f)) << "the queued note came again";
}

TEST(Vst3Notes, ParameterChangesAndTheControllersEditsReachTheProcessor) {
    std::unique_ptr<Vst3Processor> plugin = notes();
    ASSERT_TRUE(plugin);
    int gain = param_named(*plugin, "Gain");
    plugin->set_param(gain, 0.5f);
    Piece half;
    half.run(*plugin);
    for (int i = 0; i < kBlock; ++i) ASSERT_EQ(half.out0[static_cast<std::size_t>(i)], 0.5f * (i + 1)) << i;

    // The controller answers Link by editing Gain: shown at once, heard next piece.
    plugin->set_param(param_named(*plugin, "Link"), 0.25f);
    EXPECT_EQ(plugin->get_param(gain), 0.25f);
    Piece quarter;
    quarter.run(*plugin);
    EXPECT_EQ(quarter.out0[0], 0.25f);
    EXPECT_EQ(quarter.out0[kBlock - 1], 0.25f * kBlock);

    // What the processor reports: its peak and the transport's tempo.
    TimeInfo time;
    time.bpm = 90.0;
    time.playing = true;
    Piece timed;
    timed.run(*plugin, {}, &time);
    EXPECT_FLOAT_EQ(plugin->get_param(param_named(*plugin, "Peak")), 1.0f);
    EXPECT_FLOAT_EQ(plugin->get_param(param_named(*plugin, "Tempo")), 0.09f);
}

TEST(Vst3Notes, ARestartForLatencyIsTakenBetweenCallsAndTheTailIsThePlugins) {
    std::unique_ptr<Vst3Processor> plugin = notes();
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->tail(), 4410);
    EXPECT_EQ(plugin->latency(), 0);
    plugin->set_param(param_named(*plugin, "Latency"), 0.221f);
    EXPECT_EQ(plugin->latency(), 221);
}

TEST(Vst3Notes, StateOfTheProcessorAndARefusalLeavingItAsItWas) {
    std::unique_ptr<Vst3Processor> plugin = notes();
    std::unique_ptr<Vst3Processor> fresh = notes();
    ASSERT_TRUE(plugin && fresh);
    int gain = param_named(*plugin, "Gain");
    plugin->set_param(gain, 0.125f);
    // Taken before any piece: the processor holds the change as the state is read.
    Bytes state = plugin->get_state();
    ASSERT_EQ(state.size(), 4u + 4u + 8u + 4u);
    EXPECT_EQ(fresh->set_state(state), "");
    EXPECT_EQ(fresh->get_param(gain), 0.125f);
    Piece restored;
    restored.run(*fresh);
    EXPECT_EQ(restored.out0[7], 0.125f * 8);

    // Nine bytes of component state: the plug-in refuses them and keeps its own.
    Bytes longer(state.begin(), state.begin() + 16);
    longer[4] = 9;
    longer.resize(16 + 1 + 4, 0);  // its ninth byte, and no controller state
    EXPECT_EQ(fresh->set_state(longer), "the plug-in refused its component state");
    EXPECT_EQ(fresh->get_state(), state);
}

TEST(Vst3Notes, SeveralClassesNeedAChoice) {
    const char* error = "";
    EXPECT_FALSE(Vst3Processor::create(NOTES_BUNDLE, {}, &error));
    EXPECT_STREQ(error, kErrVst3SeveralEffects);
    std::unique_ptr<Vst3Processor> twin = Vst3Processor::create(NOTES_BUNDLE, {"Notes Twin", ""}, &error);
    ASSERT_TRUE(twin) << error;
    EXPECT_EQ(twin->facts().name, "Notes Twin");
    EXPECT_EQ(twin->facts().vendor, "Fixtures");
    EXPECT_EQ(twin->facts().format, "VST3");
}

}  // namespace
}  // namespace sondrel
