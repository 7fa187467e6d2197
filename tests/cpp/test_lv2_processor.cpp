// LV2 plug-ins through the host's plug-in interface, over the plug-ins Debian
// installs (lsp-plugins-lv2, x42-plugins, swh-lv2, mda-lv2, zam-plugins) and
// the small bundle of tests/fixtures/lv2: loading by URI and from a bundle,
// parameters in their units, MIDI at its frame and the transport, state into a
// fresh instance and another process, the latency port, the worker, blocks of
// one length, and what is refused.
#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "native/formats/lv2/lv2_processor.h"
#include "native/formats/lv2/lv2_state.h"
#include "native/formats/lv2/lv2_world.h"

namespace sondrel {
namespace {

constexpr double kRate = 44100.0;
constexpr std::int32_t kBlock = 256;

const std::string kAmp = "http://plugin.org.uk/swh-plugins/amp";
const std::string kBalance = "http://gareus.org/oss/lv2/balance";
const std::string kZamComp = "urn:zamaudio:ZamComp";
const std::string kLspCompressor = "http://lsp-plug.in/plugins/lv2/compressor_mono";
const std::string kNoDelay = "http://gareus.org/oss/lv2/nodelay";
const std::string kJx10 = "http://drobilla.net/plugins/mda/JX10";
const std::string kFil4 = "http://gareus.org/oss/lv2/fil4#mono";
const std::string kBodeShifterCv = "http://plugin.org.uk/swh-plugins/bodeShifterCV";
const std::string kFixtures = SONDREL_LV2_FIXTURES;
const std::string kConvolver = "http://gareus.org/oss/lv2/zeroconvolv#Mono";
const std::string kWorkerGain = "urn:sondrel:fixture:worker-gain";

using Channels = std::vector<std::vector<float>>;

std::unique_ptr<Lv2Processor> load(const std::string& uri, const std::string& bundle = "") {
    std::string error;
    auto processor = Lv2Processor::load(uri, bundle, &error);
    EXPECT_TRUE(processor) << error;
    if (processor) {
        EXPECT_TRUE(processor->prepare(kRate, kBlock));
    }
    return processor;
}

std::vector<float> noise(std::size_t frames, float level, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-level, level);
    std::vector<float> out(frames);
    for (auto& v : out) v = value(random);
    return out;
}

// The input on every input channel, in pieces of kBlock; events at frames of the whole.
Channels render(Processor& p, const std::vector<float>& input, std::vector<TimedEvent> events = {}) {
    ChannelLayout layout = p.layout();
    auto frames = static_cast<std::int32_t>(input.size());
    Channels out(static_cast<std::size_t>(layout.outputs), std::vector<float>(input.size()));
    for (std::int32_t at = 0; at < frames; at += kBlock) {
        std::int32_t n = std::min(kBlock, frames - at);
        std::vector<const float*> ins(static_cast<std::size_t>(layout.inputs), input.data() + at);
        std::vector<float*> outs;
        for (auto& channel : out) outs.push_back(channel.data() + at);
        std::vector<TimedEvent> mine;
        for (TimedEvent e : events) {
            if (e.frame >= at && e.frame < at + n) {
                e.frame -= at;
                mine.push_back(e);
            }
        }
        ProcessCall call;
        call.inputs = ins.data();
        call.outputs = outs.data();
        call.frames = n;
        call.events = {mine.data(), mine.size()};
        p.process(call);
    }
    return out;
}

void set_text(Lv2Processor& p, const std::string& symbol, const char* text) {
    std::int32_t index = p.param_index(symbol);
    ASSERT_GE(index, 0) << symbol;
    float value = -1.0f;
    ASSERT_TRUE(p.param_from_text(index, text, &value)) << symbol << " = " << text;
    p.set_param(index, value);
    p.reset();  // a fresh start at the new value: smoothed controls begin where they are set
}

float peak(const std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    float m = 0.0f;
    for (std::size_t i = from; i < std::min(to, v.size()); ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

TEST(Lv2Processor, LoadsByUriOrFromItsBundleAndTellsItsFacts) {
    struct Case {
        std::string uri, bundle, name, vendor;
        ChannelLayout layout;
    };
    for (const Case& c : {Case{kAmp, "", "Simple amplifier", "Steve Harris", {1, 1}},
                          Case{"", "/usr/lib/lv2/ZamComp.lv2", "ZamComp", "Damien Zammit", {2, 1}},
                          Case{kWorkerGain, kFixtures, "Worker gain", "", {1, 1}}}) {
        SCOPED_TRACE(c.uri + c.bundle);
        auto p = load(c.uri, c.bundle);
        ASSERT_TRUE(p);
        PluginFacts facts = p->facts();
        EXPECT_EQ(facts.name, c.name);
        EXPECT_EQ(facts.vendor, c.vendor);
        EXPECT_EQ(facts.product, c.uri.empty() ? kZamComp : c.uri);
        EXPECT_EQ(facts.format, "LV2");
        EXPECT_EQ(p->layout().inputs, c.layout.inputs);
        EXPECT_EQ(p->layout().outputs, c.layout.outputs);
    }
}

TEST(Lv2Processor, RefusesWhatItCannotHostNamingIt) {
    struct Case {
        std::string uri, bundle, named;
    };
    for (const Case& c : {Case{"urn:sondrel:no-such-plug-in", "", "urn:sondrel:no-such-plug-in"},
                          Case{kAmp, kFixtures, kAmp}, Case{"", kFixtures, "holds 5 plug-ins: name one by its URI"},
                          Case{"", "/usr/lib/lv2/no-such.lv2", "/usr/lib/lv2/no-such.lv2"},
                          Case{"urn:sondrel:fixture:absent-feature", kFixtures,
                               "requires the feature http://lv2plug.in/ns/ext/data-access"}}) {
        std::string error;
        EXPECT_FALSE(Lv2Processor::load(c.uri, c.bundle, &error));
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

// Gain in dB from each plug-in's own control, set by the text a user would type.
TEST(Lv2Processor, OutputFollowsTheGainItsControlsSay) {
    struct Case {
        std::string uri;
        std::vector<std::pair<std::string, const char*>> controls;
        double db;
        bool exact;
    };
    for (const Case& c : {Case{kAmp, {{"gain", "0"}}, 0.0, true}, Case{kAmp, {{"gain", "-6"}}, -6.0, false},
                          Case{kBalance, {{"trim", "6 dB"}}, 6.0, false},
                          Case{kZamComp, {{"thr", "0 dB"}, {"mak", "12 dB"}}, 12.0, false}}) {
        SCOPED_TRACE(c.uri + " " + std::to_string(c.db));
        auto p = load(c.uri);
        ASSERT_TRUE(p);
        for (const auto& [symbol, text] : c.controls) set_text(*p, symbol, text);
        std::vector<float> in = noise(22050, 0.01f);  // -40 dB: below every threshold
        Channels out = render(*p, in);
        double ratio = std::pow(10.0, c.db / 20.0);
        // After the first tenth of a second, where smoothed controls settle.
        for (std::size_t i = 4410; i < in.size(); ++i) {
            if (c.exact)
                ASSERT_EQ(out[0][i], in[i]) << i;
            else
                ASSERT_NEAR(out[0][i], in[i] * ratio, 1e-4 * std::fabs(in[i] * ratio) + 1e-7) << i;
        }
    }
}

TEST(Lv2Processor, ParametersMapTheirRangesUnitsAndScalePoints) {
    auto fil4 = load(kFil4);
    auto nodelay = load(kNoDelay);
    ASSERT_TRUE(fil4 && nodelay);
    // Logarithmic: half way is the geometric mean of 5 Hz and 1250 Hz.
    std::int32_t hp = fil4->param_index("HPfreq");
    ASSERT_GE(hp, 0);
    fil4->set_param(hp, 0.5f);
    EXPECT_EQ(fil4->param_display(hp), "79.0569 Hz");
    ParamInfo info = fil4->param_info(hp);
    EXPECT_EQ(info.min, 5.0);
    EXPECT_EQ(info.max, 1250.0);
    EXPECT_EQ(info.label, "Hz");
    EXPECT_EQ(info.steps, 0);
    // An enumeration: a step each scale point, shown and typed by its label.
    std::int32_t mode = nodelay->param_index("report_latency");
    EXPECT_EQ(nodelay->param_info(mode).steps, 4);
    EXPECT_EQ(nodelay->param_display(mode), "Delay and report latency");
    float value = -1.0f;
    ASSERT_TRUE(nodelay->param_from_text(mode, "no delay, only report latency", &value));
    EXPECT_FLOAT_EQ(value, 2.0f / 3.0f);
    nodelay->set_param(mode, value);
    EXPECT_EQ(nodelay->param_display(mode), "No delay, only report latency");
    // An integer, by its name as well as its symbol.
    std::int32_t delay = nodelay->param_index("Delay Time");
    EXPECT_EQ(delay, nodelay->param_index("delay"));
    EXPECT_EQ(nodelay->param_info(delay).steps, 192001);
    nodelay->set_param(delay, 0.5f);
    EXPECT_EQ(nodelay->param_display(delay), "96000 frames");
    EXPECT_FALSE(nodelay->param_from_text(delay, "ten", &value));
}

TEST(Lv2Processor, ReportsTheLatencyItsPortSaysAndDelaysByIt) {
    auto p = load(kNoDelay);
    ASSERT_TRUE(p);
    set_text(*p, "delay", "100");
    EXPECT_EQ(p->latency(), 100);
    std::vector<float> impulse(1024, 0.0f);
    impulse[0] = 1.0f;
    Channels out = render(*p, impulse);
    EXPECT_EQ(std::max_element(out[0].begin(), out[0].end()) - out[0].begin(), 100);
    EXPECT_EQ(p->latency(), 100);
    set_text(*p, "report_latency", "Delay, do not report latency");
    EXPECT_EQ(p->latency(), 0);
}

TEST(Lv2Processor, ControlOutputsAreReadableAfterAPiece) {
    auto p = load(kZamComp);
    ASSERT_TRUE(p);
    set_text(*p, "thr", "-40 dB");
    render(*p, noise(22050, 0.5f));
    auto outputs = p->control_outputs();
    auto reduction = std::find_if(outputs.begin(), outputs.end(), [](const auto& o) { return o.first == "gr"; });
    ASSERT_NE(reduction, outputs.end());
    EXPECT_GT(reduction->second, 6.0f);
}

TEST(Lv2Processor, SynthSoundsFromTheFrameOfItsNoteOn) {
    for (bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "queued" : "in the piece");
        auto p = load(kJx10);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->layout().inputs, 0);
        const std::int32_t on = 300;
        TimedEvent note{on, 3, {0x90, 60, 100}};
        std::vector<float> none(8192, 0.0f);
        Channels out;
        if (queued) {
            render(*p, std::vector<float>(kBlock, 0.0f));  // a piece, then the note for the next one
            note.frame = on - kBlock;
            ASSERT_TRUE(p->queue_event(note));
            out = render(*p, std::vector<float>(none.size() - kBlock, 0.0f));
            for (auto& channel : out) channel.insert(channel.begin(), kBlock, 0.0f);
        } else {
            out = render(*p, none, {note});
        }
        for (const auto& channel : out) {
            EXPECT_EQ(peak(channel, 0, on), 0.0f);
            EXPECT_GT(peak(channel, on, on + 4096), 0.01f);
        }
    }
}

// The state of one instance, set on a fresh one, renders the same audio bit
// for bit; the fresh one without it does not.
TEST(Lv2Processor, StateMakesAFreshInstanceRenderTheSame) {
    struct Case {
        std::string uri;
        std::vector<std::pair<std::string, const char*>> controls;
    };
    for (const Case& c :
         {Case{kLspCompressor, {{"Attack threshold", "0.03"}, {"Ratio", "8"}}},  // with state:interface
          Case{kZamComp, {{"thr", "-30 dB"}, {"rat", "8"}}}}) {
        SCOPED_TRACE(c.uri);
        auto first = load(c.uri);
        ASSERT_TRUE(first);
        for (const auto& [symbol, text] : c.controls) set_text(*first, symbol, text);
        Bytes state = first->get_state();
        std::vector<float> in = noise(44100, 0.5f);
        Channels expected = render(*first, in);

        auto fresh = load(c.uri);
        ASSERT_TRUE(fresh);
        Channels unset = render(*fresh, in);
        EXPECT_NE(unset, expected);
        fresh = load(c.uri);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->set_state(state), "");
        EXPECT_EQ(fresh->get_state(), state);
        fresh->reset();
        EXPECT_EQ(render(*fresh, in), expected);

        EXPECT_NE(fresh->set_state(Bytes(state.begin(), state.end() - 3)), "");
        EXPECT_NE(load(kAmp)->set_state(state).find("not of " + kAmp), std::string::npos);
    }
}

TEST(Lv2Processor, WorkIsDoneAndAnsweredBetweenPiecesSoRendersRepeat) {
    std::vector<float> ones(6 * kBlock, 1.0f);
    auto p = load(kWorkerGain, kFixtures);
    ASSERT_TRUE(p);
    Channels first = render(*p, ones);
    for (std::size_t i = 0; i < ones.size(); ++i) ASSERT_EQ(first[0][i], static_cast<float>(i / kBlock)) << i;
    p->reset();
    EXPECT_EQ(render(*p, ones), first);
}

// An impulse response sox makes, 20 ms of a 440 Hz sine, in a folder of its own.
struct ImpulseResponse {
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("lv2-ir-" + std::to_string(getpid()));
    std::string path = (folder / "ir.wav").string();
    ImpulseResponse() {
        std::filesystem::create_directories(folder);
        EXPECT_EQ(std::system(("sox -n -r 44100 -c 1 '" + path + "' synth 0.02 sine 440").c_str()), 0)
            << "sox is missing";
    }
    ~ImpulseResponse() { std::filesystem::remove_all(folder); }
};

// The convolver's state once its file is handed over as a state property.
Bytes convolver_state(const std::string& ir) {
    auto p = load(kConvolver);
    if (!p) return {};
    UridMap& urids = Lv2World::get().urids();
    Lv2State state;
    EXPECT_EQ(read_lv2_state(p->get_state(), urids, &state), "");
    LV2_URID key = urids.map("http://gareus.org/oss/lv2/zeroconvolv#ir");
    state.properties.push_back(
        {key, urids.map(LV2_ATOM__Path), LV2_STATE_IS_POD, Bytes(ir.c_str(), ir.c_str() + ir.size() + 1)});
    EXPECT_EQ(p->set_state(write_lv2_state(state, urids)), "");
    Bytes loaded = p->get_state();
    Lv2State kept;
    EXPECT_EQ(read_lv2_state(loaded, urids, &kept), "");
    auto path = std::find_if(kept.properties.begin(), kept.properties.end(),
                             [&](const Lv2StateProperty& property) { return property.key == key; });
    // What the plug-in saves of itself now holds the file.
    EXPECT_TRUE(path != kept.properties.end() &&
                std::string(reinterpret_cast<const char*>(path->value.data())) == ir);
    return loaded;
}

// A real plug-in whose worker loads the file its state names: the noise is
// convolved, and the state renders the same in two fresh instances.
TEST(Lv2Processor, AWorkerPluginLoadsItsStateAndRendersTheSameTwice) {
    ImpulseResponse ir;
    auto plain = load(kConvolver);
    ASSERT_TRUE(plain);
    std::vector<float> in = noise(22050, 0.5f);
    Channels without = render(*plain, in);
    Bytes loaded = convolver_state(ir.path);

    Channels renders[2];
    for (auto& out : renders) {
        auto fresh = load(kConvolver);
        ASSERT_TRUE(fresh);
        ASSERT_EQ(fresh->set_state(loaded), "");
        fresh->reset();
        out = render(*fresh, in);
    }
    EXPECT_EQ(renders[0], renders[1]);
    EXPECT_NE(renders[0], without);
    EXPECT_GT(peak(renders[0][0]), 0.1f);
    for (float v : renders[0][0]) ASSERT_TRUE(std::isfinite(v));
}

// The same state is the same bytes in a process that numbers its URIs
// otherwise: this test run again, with other URIs mapped first, writes its own.
TEST(Lv2Processor, StateIsTheSameBytesInAnotherProcess) {
    const char* out = std::getenv("SONDREL_LV2_STATE_OUT");
    if (out) {  // the other process
        for (int i = 0; i < 40; ++i)
            Lv2World::get().urids().map(("urn:sondrel:first:" + std::to_string(i)).c_str());
        Bytes state = convolver_state(std::getenv("SONDREL_LV2_IR"));
        FILE* file = std::fopen(out, "wb");
        ASSERT_TRUE(file);
        std::fwrite(state.data(), 1, state.size(), file);
        std::fclose(file);
        return;
    }
    ImpulseResponse ir;
    Bytes here = convolver_state(ir.path);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string written = (ir.folder / "state").string();
    std::string command = "SONDREL_LV2_STATE_OUT='" + written + "' SONDREL_LV2_IR='" + ir.path + "' '" + self +
                          "' --gtest_filter=Lv2Processor.StateIsTheSameBytesInAnotherProcess > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream file(written, std::ios::binary);
    Bytes there((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(here.empty());
    EXPECT_EQ(there, here);
}

// The fixture shows on its control outputs what its atom input was given.
TEST(Lv2Processor, TheTransportAndMidiReachTheAtomInputThatTakesThem) {
    auto p = load("urn:sondrel:fixture:listener", kFixtures);
    ASSERT_TRUE(p);
    auto piece = [&](const TimeInfo& time, std::vector<TimedEvent> events) {
        ProcessCall call;
        call.frames = 64;
        call.events = {events.data(), events.size()};
        call.time = &time;
        p->process(call);
        std::map<std::string, double> heard;
        for (const auto& [symbol, value] : p->control_outputs()) heard[symbol] = value;
        return heard;
    };
    TimeInfo time;
    time.frame = 88200;
    time.ppq = 7.5;  // a bar of 3/4 is three quarter notes: beat 1.5 of bar 2
    time.bar_ppq = 6.0;
    time.bpm = 100.0;
    time.numerator = 3;
    time.playing = true;
    const unsigned char sysex[] = {0xF0, 0x7D, 0x01, 0x02, 0xF7};
    TimedEvent note{3, 3, {0x90, 60, 100}}, dump{7, 0, {}, sysex, sizeof sysex};
    auto heard = piece(time, {note, dump});
    const std::map<std::string, double> told = {{"positions", 1}, {"frame", 88200},  {"speed", 1},
                                                {"bpm", 100},     {"bar", 2},        {"bar_beat", 1.5},
                                                {"beat", 7.5},    {"beat_unit", 4},  {"beats_per_bar", 3},
                                                {"notes", 2},     {"note_bytes", 8}, {"first_frame", 3},
                                                {"last_frame", 7}};
    EXPECT_EQ(heard, told);

    // Moved on by the piece at the same tempo: not told again; a new tempo is.
    time.frame += 64;
    time.jumped = false;
    EXPECT_EQ(piece(time, {})["positions"], 1);
    EXPECT_EQ(piece(time, {})["notes"], 0);
    time.bpm = 90.0;
    heard = piece(time, {});
    EXPECT_EQ(heard["positions"], 2);
    EXPECT_EQ(heard["bpm"], 90);
}

// A plug-in's description may give the state it starts in, over its ports' defaults.
TEST(Lv2Processor, StartsInTheStateItsDescriptionGives) {
    auto p = load("urn:sondrel:fixture:default-state", kFixtures);
    ASSERT_TRUE(p);
    Channels out = render(*p, std::vector<float>(64, 1.0f));
    EXPECT_EQ(out[0], std::vector<float>(64, 0.75f));
}

// Pieces of any length reach a plug-in that requires blocks of one length, a
// power of two, as such blocks: its output comes one block late, and says so.
TEST(Lv2Processor, APluginRequiringFixedBlocksRunsInBlocksOfItsOwn) {
    std::string error;
    auto p = Lv2Processor::load("urn:sondrel:fixture:fixed-blocks", kFixtures, &error);
    ASSERT_TRUE(p) << error;
    ASSERT_TRUE(p->prepare(kRate, 300));
    EXPECT_EQ(p->latency(), 512);
    std::vector<float> in = noise(5000, 0.5f), out(in.size());
    const std::int32_t pieces[] = {300, 7, 123, 300, 1, 299};
    for (std::size_t at = 0, i = 0; at < in.size(); ++i) {
        auto frames = static_cast<std::int32_t>(std::min<std::size_t>(pieces[i % 6], in.size() - at));
        const float* ins[] = {in.data() + at};
        float* outs[] = {out.data() + at};
        ProcessCall call;
        call.inputs = ins;
        call.outputs = outs;
        call.frames = frames;
        p->process(call);
        at += static_cast<std::size_t>(frames);
    }
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], i < 512 ? 0.0f : in[i - 512]) << i;
    auto outputs = p->control_outputs();
    EXPECT_EQ(outputs, (std::vector<std::pair<std::string, float>>{{"block", 512.0f}, {"odd_runs", 0.0f}}));
}

TEST(Lv2Processor, CvPortsHaveBuffersAndTheOutputStaysFinite) {
    auto p = load(kBodeShifterCv);
    ASSERT_TRUE(p);
    Channels out = render(*p, noise(44100, 0.5f));
    ASSERT_FALSE(out.empty());
    for (const auto& channel : out)
        for (float v : channel) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(peak(out[0]), 0.01f);
}

}  // namespace
}  // namespace sondrel
