// The VST3 format against the real zam bundles: each plug-in's VST 2 build,
// driven through the VST 2 host, is the reference its VST3 build is held to
// bit for bit (the builds render identically at the same settings).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "native/formats/vst3/vst3_processor.h"
#include "vst2_reference.h"

namespace sondrel {
namespace {

// A render is 40 * 512 = 20480 frames, a bit under half a second. It is a whole number of blocks,
// so the render loops never meet a short last piece, and kFrames / 2 = 10240 also falls on a block
// start.
constexpr double kRate = 44100.0;
constexpr int kBlock = 512;
constexpr int kFrames = 40 * kBlock;

struct Zam {
    const char* name;
};

// The plug-ins are taken from their installed places; the one name yields both paths, and is also
// the name the class must report.
std::string bundle(const Zam& zam) { return std::string("/usr/lib/vst3/") + zam.name + ".vst3"; }
std::string vst2(const Zam& zam) { return std::string("/usr/lib/vst/") + zam.name + "-vst.so"; }

// Returns a processor already prepared for kRate and kBlock, or null with a failure recorded.
// EXPECT does not end the test, so callers assert the pointer before they use it.
std::unique_ptr<Vst3Processor> load(const Zam& zam) {
    const char* error = "";
    std::unique_ptr<Vst3Processor> made = Vst3Processor::create(bundle(zam), {}, &error);
    EXPECT_TRUE(made) << bundle(zam) << ": " << error;
    if (made) {
        EXPECT_TRUE(made->prepare(kRate, kBlock));
    }
    return made;
}

// The parameters a user sets: the VST3 build's that are not read-only meters.
std::vector<int> settable(Vst3Processor& plugin) {
    // Indices stay in rising order, because a parameter's position in this list is taken as its
    // VST 2 index. With a meter at 2 among 0 to 3 the list is 0, 1, 3, and VST 2 parameter 2 is
    // VST3 parameter 3.
    std::vector<int> out;
    for (int i = 0; i < plugin.param_count(); ++i)
        if (!(plugin.param_flags(i) & vst3::kParamIsReadOnly)) out.push_back(i);
    return out;
}

// A missing name fails the test but still returns 0, so the caller goes on with the first
// parameter and later failures may only follow from that one.
int param_named(Vst3Processor& plugin, const std::string& name) {
    for (int i = 0; i < plugin.param_count(); ++i)
        if (plugin.param_info(i).name == name) return i;
    ADD_FAILURE() << "no parameter " << name;
    return 0;
}

// Loud bursts of two tones on each channel, with quiet between: a compressor
// has work to do and time to let go.
std::vector<std::vector<float>> test_signal(int channels) {
    std::vector<std::vector<float>> signal(static_cast<std::size_t>(channels), std::vector<float>(kFrames));
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < kFrames; ++i) {
            double t = i / kRate;
            // Ten stretches of 2048 frames (four blocks) alternate, starting loud: frame 2047 gets
            // 0.9, frame 2048 gets 0.05. The tone weights add up to 1, so no sample exceeds 0.9.
            double envelope = (i / 2048) % 2 ? 0.05 : 0.9;
            // The low tone differs by channel, 220 Hz on the first and 330 Hz on the second, so
            // swapped channels would show.
            signal[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = static_cast<float>(
                envelope *
                (0.6 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t) + 0.4 * std::sin(2 * M_PI * 3150.0 * t)));
        }
    }
    return signal;
}

// A change made between two pieces at a frame (a multiple of the block) for both builds.
struct Change {
    // Compared for equality with the start of each piece: a frame that is no multiple of kBlock,
    // or lies at or past kFrames, is passed over without a word.
    int frame;
    const char* param;
    float value;
};

// Renders the whole signal in pieces of kBlock. Nothing is reset first, so the plug-in goes on
// from whatever earlier pieces left in it, and the changes remain set afterwards.
std::vector<std::vector<float>> render_vst3(Vst3Processor& plugin, const std::vector<Change>& changes = {}) {
    ChannelLayout layout = plugin.layout();
    std::vector<std::vector<float>> in = test_signal(layout.inputs);
    std::vector<std::vector<float>> out(static_cast<std::size_t>(layout.outputs), std::vector<float>(kFrames));
    std::vector<const float*> ins(in.size());
    std::vector<float*> outs(out.size());
    for (int at = 0; at < kFrames; at += kBlock) {
        // Set before the piece is processed, so the change counts from that piece's first frame.
        for (const Change& change : changes)
            if (change.frame == at) plugin.set_param(param_named(plugin, change.param), change.value);
        for (std::size_t c = 0; c < in.size(); ++c) ins[c] = in[c].data() + at;
        for (std::size_t c = 0; c < out.size(); ++c) outs[c] = out[c].data() + at;
        ProcessCall call;
        call.inputs = ins.data();
        call.outputs = outs.data();
        call.frames = kBlock;
        plugin.process(call);
    }
    return out;
}

// The VST 2 build at the VST3 one's settings: its parameters are the VST3's
// settable ones in order; its sidechain input (beyond the main channels) is silent.
std::vector<std::vector<float>> render_vst2(Vst2Reference& reference, Vst3Processor& settings,
                                            const std::vector<Change>& changes = {}) {
    std::vector<int> params = settable(settings);
    // Copies the current values across before prepare, so the reference starts at the same
    // settings. The VST3 plug-in is only read here and may be rendered separately.
    for (std::size_t i = 0; i < params.size(); ++i)
        reference.set_param(static_cast<int>(i), settings.get_param(params[i]));
    reference.prepare(static_cast<float>(kRate), kBlock);
    std::vector<std::vector<float>> in = test_signal(settings.layout().inputs);
    // The test signal fills the channels the VST3 layout counts; those added here to reach the
    // reference's own count are zeros.
    in.resize(static_cast<std::size_t>(reference.inputs()), std::vector<float>(kFrames, 0.0f));
    std::vector<std::vector<float>> out(static_cast<std::size_t>(reference.outputs()), std::vector<float>(kFrames));
    std::vector<float*> ins(in.size()), outs(out.size());
    for (int at = 0; at < kFrames; at += kBlock) {
        for (const Change& change : changes) {
            if (change.frame != at) continue;
            int index = param_named(settings, change.param);
            // Goes from the VST3 index back to the VST 2 one, its position in params. A read-only
            // parameter is not in the list, so a change to it would do nothing here.
            for (std::size_t i = 0; i < params.size(); ++i)
                if (params[i] == index) reference.set_param(static_cast<int>(i), change.value);
        }
        for (std::size_t c = 0; c < in.size(); ++c) ins[c] = in[c].data() + at;
        for (std::size_t c = 0; c < out.size(); ++c) outs[c] = out[c].data() + at;
        reference.process(ins.data(), outs.data(), kBlock);
    }
    return out;
}

// Compression that shows: a low threshold, a high ratio, some makeup.
void set_compressing(Vst3Processor& plugin) {
    // Values are normalised from 0 to 1. On ZamComp, whose threshold runs from -80 to 0 dB, 0.55
    // is -80 + 0.55 * 80 = -36 dB.
    plugin.set_param(param_named(plugin, "Threshold"), 0.55f);
    plugin.set_param(param_named(plugin, "Ratio"), 0.5f);
    plugin.set_param(param_named(plugin, "Makeup"), 0.2f);
    plugin.set_param(param_named(plugin, "Attack"), 0.02f);
}

class Vst3Zam : public ::testing::TestWithParam<Zam> {};

TEST_P(Vst3Zam, FactsAndSettableParametersAreTheVst2BuildsAndMetersFollowTheAudio) {
    std::unique_ptr<Vst3Processor> plugin = load(GetParam());
    Vst2Reference reference(vst2(GetParam()));
    ASSERT_TRUE(plugin && reference.loaded()) << reference.error();

    PluginFacts facts = plugin->facts();
    EXPECT_EQ(facts.name, GetParam().name);
    EXPECT_EQ(facts.vendor, "Damien Zammit");
    EXPECT_EQ(facts.version, reference.version());

    std::vector<int> params = settable(*plugin);
    // The loop below pairs the two builds by position, so a differing count ends the test before
    // it can index past the reference's parameters.
    ASSERT_EQ(static_cast<int>(params.size()), reference.param_count());
    for (std::size_t i = 0; i < params.size(); ++i) {
        std::string title = plugin->param_info(params[i]).name;
        std::string name = reference.param_name(static_cast<int>(i));
        // VST 2 names end at 15 characters.
        EXPECT_EQ(title.substr(0, 15), name) << i;
        EXPECT_FLOAT_EQ(plugin->get_param(params[i]), reference.get_param(static_cast<int>(i))) << title;
    }

    // The meter the processor reports as an output change shows in get_param.
    int reduction = param_named(*plugin, "Gain Reduction");
    EXPECT_TRUE(plugin->param_flags(reduction) & vst3::kParamIsReadOnly);
    // Read before any piece has run; the same meter must have risen once the compressing render is
    // through.
    EXPECT_EQ(plugin->get_param(reduction), 0.0f);
    set_compressing(*plugin);
    render_vst3(*plugin);
    EXPECT_GT(plugin->get_param(reduction), 0.05f);
}

TEST_P(Vst3Zam, RendersBitIdenticalToTheVst2BuildAndFollowsSetParam) {
    // One instance takes the changes halfway. The other lends its settings to the reference and
    // then renders without changes, to show what the changes did.
    std::unique_ptr<Vst3Processor> plugin = load(GetParam());
    std::unique_ptr<Vst3Processor> unchanged = load(GetParam());
    Vst2Reference reference(vst2(GetParam()));
    ASSERT_TRUE(plugin && unchanged && reference.loaded()) << reference.error();
    EXPECT_EQ(plugin->latency(), reference.latency());
    ASSERT_EQ(plugin->layout().outputs, reference.outputs());

    set_compressing(*plugin);
    set_compressing(*unchanged);
    // Halfway the makeup goes up and the threshold down.
    std::vector<Change> changes = {{kFrames / 2, "Makeup", 0.6f}, {kFrames / 2, "Threshold", 0.4f}};
    std::vector<std::vector<float>> expected = render_vst2(reference, *unchanged, changes);
    std::vector<std::vector<float>> got = render_vst3(*plugin, changes);
    std::vector<std::vector<float>> without = render_vst3(*unchanged);
    EXPECT_EQ(got, expected);

    std::vector<float> input = test_signal(1)[0];
    // Equal renders alone would also pass if both builds merely copied their input, so the output
    // must differ from it.
    EXPECT_NE(got[0], input) << "the plug-in left the audio as it was";
    // Up to the change both VST3 renders must agree sample for sample; only then does the
    // difference over the whole length come from the change.
    std::vector<float> first(got[0].begin(), got[0].begin() + kFrames / 2);
    EXPECT_EQ(first, std::vector<float>(without[0].begin(), without[0].begin() + kFrames / 2));
    EXPECT_NE(got[0], without[0]) << "the change between pieces did not reach the processor";
    EXPECT_FLOAT_EQ(plugin->get_param(param_named(*plugin, "Makeup")), 0.6f);
}

TEST_P(Vst3Zam, StateIntoAFreshInstanceRendersAsTheSettingsDo) {
    // source gives the state, fresh receives it, set gets the same settings by set_param, and
    // untouched keeps its defaults.
    std::unique_ptr<Vst3Processor> source = load(GetParam());
    std::unique_ptr<Vst3Processor> fresh = load(GetParam());
    std::unique_ptr<Vst3Processor> set = load(GetParam());
    std::unique_ptr<Vst3Processor> untouched = load(GetParam());
    ASSERT_TRUE(source && fresh && set && untouched);
    set_compressing(*source);
    set_compressing(*set);
    // A piece hands the processor the settings, which its state then holds.
    render_vst3(*source);
    Bytes state = source->get_state();
    ASSERT_EQ(std::string(state.begin(), state.begin() + 4), kVst3StateTag);

    EXPECT_EQ(fresh->set_state(state), "");
    for (int i = 0; i < source->param_count(); ++i) {
        if (source->param_flags(i) & vst3::kParamIsReadOnly) continue;  // meters
        EXPECT_EQ(fresh->get_param(i), source->get_param(i)) << source->param_info(i).name;
    }
    // Compared with set and not with source, which has already rendered once: set and fresh both
    // start here with no audio behind them.
    std::vector<std::vector<float>> expected = render_vst3(*set);
    EXPECT_EQ(render_vst3(*fresh), expected);
    EXPECT_NE(render_vst3(*untouched), expected) << "the state did not matter";
}

// The plug-in's name ends each test's name, so it must be unique in the list and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(ZamPlugins, Vst3Zam, ::testing::Values(Zam{"ZamComp"}, Zam{"ZamCompX2"}),
                         [](const ::testing::TestParamInfo<Zam>& info) { return std::string(info.param.name); });

// A plug-in with a latency: the maximiser looks 480 frames ahead.
TEST(Vst3Latency, IsTheVst2BuildsAndTheDelayedRenderTheSame) {
    std::unique_ptr<Vst3Processor> plugin = load(Zam{"ZaMaximX2"});
    Vst2Reference reference(vst2(Zam{"ZaMaximX2"}));
    ASSERT_TRUE(plugin && reference.loaded()) << reference.error();
    EXPECT_EQ(plugin->latency(), 480);
    std::vector<std::vector<float>> got = render_vst3(*plugin);
    EXPECT_EQ(got, render_vst2(reference, *plugin));
    EXPECT_EQ(reference.latency(), 480);  // said once switched on
    // The signal's own frame 0 is zero, being a sine at time 0, so output frame 480 would be
    // silent either way. Input frame 1 is the first with sound and comes out at 481.
    EXPECT_EQ(got[0][479], 0.0f);
    EXPECT_NE(got[0][481], 0.0f);
}

TEST(Vst3State, RefusalsNameTheFieldAndLeaveThePluginAsItWas) {
    std::unique_ptr<Vst3Processor> plugin = load(Zam{"ZamComp"});
    ASSERT_TRUE(plugin);
    set_compressing(*plugin);
    Bytes good = plugin->get_state();
    // Adds to the byte instead of replacing it, so the copy surely differs from the good state
    // whatever the byte held.
    auto with = [&](std::size_t at, unsigned char value) {
        Bytes bad = good;
        bad[at] = static_cast<unsigned char>(bad[at] + value);
        return bad;
    };
    // The controller's byte count follows the component's bytes.
    std::size_t sizes = 8 + (good[4] | good[5] << 8 | good[6] << 16 | static_cast<std::size_t>(good[7]) << 24);
    Bytes longer = good;
    longer.push_back(0);
    // Six bytes end inside the first count, and sizes + 3 leaves three of the second count's four
    // bytes. Adding 0x7F to byte 7 raises the component's count by about two thousand million.
    struct Case {
        Bytes data;
        const char* message;
    } cases[] = {
        {Bytes(good.begin(), good.begin() + 6), "state is shorter than its header"},
        {with(0, 1), "state does not start with V3ST"},
        {with(7, 0x7F), "component state runs past the end of the data"},
        {Bytes(good.begin(), good.begin() + static_cast<long>(sizes) + 3), "controller state size is missing"},
        {with(sizes, 1), "controller state runs past the end of the data"},
        {longer, "data goes on after the controller state"},
    };
    for (const Case& c : cases) EXPECT_EQ(plugin->set_state(c.data), c.message);
    // One comparison after all the refusals: any of them that had changed the plug-in would show
    // here.
    EXPECT_EQ(plugin->get_state(), good);
}

TEST(Vst3Params, DisplayAndTextGoThroughThePluginsConversions) {
    std::unique_ptr<Vst3Processor> plugin = load(Zam{"ZamComp"});
    ASSERT_TRUE(plugin);
    int threshold = param_named(*plugin, "Threshold");
    ParamInfo info = plugin->param_info(threshold);
    EXPECT_EQ(info.label, "dB");
    EXPECT_EQ(info.min, -80.0);
    EXPECT_EQ(info.max, 0.0);
    plugin->set_param(threshold, 0.5f);
    // stod reads the leading number only, so text after it would not matter.
    EXPECT_EQ(std::stod(plugin->param_display(threshold)), -40.0);
    float value = 0.0f;
    ASSERT_TRUE(plugin->param_from_text(threshold, "-20", &value));
    // (-20 + 80) / 80 = 0.75.
    EXPECT_FLOAT_EQ(value, 0.75f);
    EXPECT_EQ(plugin->param_info(param_named(*plugin, "Sidechain")).steps, 2);
}

TEST(Vst3Module, ClassesAreChosenByNameOrIdAndFailuresSaySo) {
    const char* error = "";
    std::shared_ptr<Vst3Module> module = Vst3Module::open(bundle(Zam{"ZamComp"}), &error);
    ASSERT_TRUE(module) << error;
    const Vst3Class* only = module->choose({}, &error);
    ASSERT_TRUE(only) << error;
    EXPECT_EQ(only->name, "ZamComp");
    std::string id = class_id_text(only->cid);
    // The id is lowered so that a choice written in lower case must find the class too.
    for (char& c : id) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(module->choose({"", id}, &error), only);
    EXPECT_EQ(module->choose({"ZamComp", ""}, &error), only);
    EXPECT_EQ(Vst3Module::open(bundle(Zam{"ZamComp"}) + "/", &error), module) << "entered twice";

    struct Case {
        std::string path;
        Vst3Choice choice;
        const char* error;
    } cases[] = {
        {bundle(Zam{"ZamComp"}), {"ZamGate", ""}, kErrVst3NoSuchClass},
        {bundle(Zam{"ZamComp"}), {"", "00000000000000000000000000000000"}, kErrVst3NoSuchClass},
        {"/usr/lib/vst3", {}, kErrVst3NoLibrary},
        {vst2(Zam{"ZamComp"}), {}, kErrVst3NoFactory},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a message left by the one before cannot pass for this one's.
        error = "";
        EXPECT_FALSE(Vst3Processor::create(c.path, c.choice, &error)) << c.path;
        EXPECT_STREQ(error, c.error) << c.path;
    }
}

}  // namespace
}  // namespace sondrel
