// What the VST3 format costs beside the plug-in's own processing, on a real
// bundle: Vst3Processor::process against a bare host beside it that calls the
// same class's IAudioProcessor::process directly, with the same buses, empty
// parameter changes and event lists, and a process context; the host's share
// is the difference. Then the time to make an instance after the first and
// the memory of 50 more. The same figures for the plug-in's VST 2 build
// through the VST 2 format (the piece driver against processReplacing), for context.
//   bench_vst3 [bundle.vst3] [plugin-vst.so] [--seconds S] [--rounds R]
// Prints one line per figure: a name and its values, for bench_vst3_peer.py.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/formats/vst3/vst3_host_objects.h"
#include "native/formats/vst3/vst3_module.h"
#include "native/formats/vst3/vst3_processor.h"
#include "native/formats/vst2/vst2_loader.h"
#include "native/formats/vst2/vst2_processor.h"

// Every allocation of this program counted, to show that process() makes none.
namespace {
std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* made = std::malloc(size ? size : 1)) return made;
    throw std::bad_alloc();
}
void operator delete(void* made) noexcept { std::free(made); }
void operator delete(void* made, std::size_t) noexcept { std::free(made); }

namespace {

using namespace sondrel;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000.0;
constexpr int kSmallBlock = 64;
constexpr long kSmallBlocks = 200000;
constexpr int kInstances = 50;
constexpr long kTurnFrames = 16384;
constexpr int kChannels = 2;
constexpr std::size_t kParamRoom = 256;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double rss_mib() {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0.0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Stereo that makes a compressor work: two swept tones whose level swells.
std::vector<std::vector<float>> program_audio(long frames) {
    std::vector<std::vector<float>> audio(kChannels, std::vector<float>(static_cast<std::size_t>(frames)));
    for (long i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / kRate;
        double swell = 0.2 + 0.8 * std::fabs(std::sin(2 * M_PI * 0.5 * t));
        audio[0][static_cast<std::size_t>(i)] = static_cast<float>(swell * std::sin(2 * M_PI * (110 + 40 * t) * t));
        audio[1][static_cast<std::size_t>(i)] = static_cast<float>(swell * std::sin(2 * M_PI * (165 + 30 * t) * t));
    }
    return audio;
}

// One way of running a block: frames of input at offset `at` into outputs.
using Runner = std::function<void(long at, int frames)>;

// Best of rounds of `blocks` blocks of `block` frames over audio of `frames`
// frames (cycled), seconds per pass. The runners take turns every stretch of
// kTurnFrames, so that a change in the machine's load or clock falls on both.
std::vector<double> best_times(const std::vector<Runner>& runners, long frames, int block, long blocks,
                               int rounds) {
    std::vector<double> best(runners.size(), 1e300);
    long per_pass = frames / block;
    long per_turn = std::max(1L, kTurnFrames / block);
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
        std::vector<double> took(runners.size(), 0.0);
        for (long from = 0; from < blocks; from += per_turn) {
            long to = std::min(blocks, from + per_turn);
            for (std::size_t r = 0; r < runners.size(); ++r) {
                Clock::time_point start = Clock::now();
                for (long b = from; b < to; ++b) runners[r]((b % per_pass) * block, block);
                took[r] += seconds_since(start);
            }
        }
        if (round > 0)
            for (std::size_t r = 0; r < runners.size(); ++r) best[r] = std::min(best[r], took[r]);
    }
    return best;
}

// The plug-in's own processing with nothing of ours around it: the class
// made from the factory, its main buses stereo, switched on once.
class BareVst3 {
public:
    BareVst3(const std::string& path, int largest_block) {
        const char* error = "";
        module_ = Vst3Module::open(path, &error);
        const Vst3Class* chosen = module_ ? module_->choose({}, &error) : nullptr;
        void* object = nullptr;
        if (!chosen || module_->factory()->createInstance(vst3::tuid(chosen->cid), vst3::tuid(vst3::kIComponentIid),
                                                          &object) != vst3::kResultOk) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), error);
            std::exit(1);
        }
        module_->instance_made();
        component_ = static_cast<vst3::IComponent*>(object);
        component_->initialize(host_application());
        component_->queryInterface(vst3::tuid(vst3::kIAudioProcessorIid), &object);
        processor_ = static_cast<vst3::IAudioProcessor*>(object);

        for (vst3::BusDirection dir : {vst3::kInput, vst3::kOutput}) {
            int32_t count = component_->getBusCount(vst3::kAudio, dir);
            std::vector<vst3::SpeakerArrangement>& wanted = dir == vst3::kInput ? in_arr_ : out_arr_;
            for (int32_t i = 0; i < count; ++i) {
                vst3::SpeakerArrangement current = vst3::kArrEmpty;
                processor_->getBusArrangement(dir, i, current);
                wanted.push_back(i == 0 ? vst3::kArrStereo : current);
            }
        }
        processor_->setBusArrangements(in_arr_.data(), static_cast<int32_t>(in_arr_.size()), out_arr_.data(),
                                       static_cast<int32_t>(out_arr_.size()));
        silence_.assign(static_cast<std::size_t>(largest_block), 0.0f);
        scratch_.assign(silence_.size(), 0.0f);
        for (vst3::BusDirection dir : {vst3::kInput, vst3::kOutput}) {
            std::vector<vst3::AudioBusBuffers>& buses = dir == vst3::kInput ? in_ : out_;
            std::vector<std::vector<float*>>& channels = dir == vst3::kInput ? in_channels_ : out_channels_;
            std::size_t count = (dir == vst3::kInput ? in_arr_ : out_arr_).size();
            buses.assign(count, vst3::AudioBusBuffers{});
            channels.assign(count, {});
            for (std::size_t i = 0; i < count; ++i) {
                vst3::BusInfo info;
                std::memset(&info, 0, sizeof info);
                component_->getBusInfo(vst3::kAudio, dir, static_cast<int32_t>(i), info);
                float* fill = dir == vst3::kInput ? silence_.data() : scratch_.data();
                channels[i].assign(static_cast<std::size_t>(std::max(0, info.channelCount)), fill);
                buses[i].numChannels = static_cast<int32_t>(channels[i].size());
                buses[i].channelBuffers32 = channels[i].data();
                buses[i].silenceFlags = i == 0 ? 0 : ~std::uint64_t{0};
                component_->activateBus(vst3::kAudio, dir, static_cast<int32_t>(i), i == 0);
            }
        }
        // Room for the processor's reports of its parameters (meters), as ours has.
        in_changes_.reserve(kParamRoom);
        out_changes_.reserve(kParamRoom);
        vst3::ProcessSetup setup{vst3::kOffline, vst3::kSample32, largest_block, kRate};
        processor_->setupProcessing(setup);
        component_->setActive(true);
        processor_->setProcessing(true);

        context_.state = vst3::kTempoValid | vst3::kTimeSigValid | vst3::kContTimeValid;
        context_.sampleRate = kRate;
        context_.tempo = 120.0;
        context_.timeSigNumerator = context_.timeSigDenominator = 4;
        std::memset(&data_, 0, sizeof data_);
        data_.processMode = vst3::kOffline;
        data_.symbolicSampleSize = vst3::kSample32;
        data_.numInputs = static_cast<int32_t>(in_.size());
        data_.numOutputs = static_cast<int32_t>(out_.size());
        data_.inputs = in_.data();
        data_.outputs = out_.data();
        data_.inputParameterChanges = &in_changes_;
        data_.outputParameterChanges = &out_changes_;
        data_.inputEvents = &in_events_;
        data_.outputEvents = &out_events_;
        data_.processContext = &context_;
    }
    ~BareVst3() {
        processor_->setProcessing(false);
        component_->setActive(false);
        processor_->release();
        component_->terminate();
        component_->release();
        module_->instance_ended();
    }
    BareVst3(const BareVst3&) = delete;
    BareVst3& operator=(const BareVst3&) = delete;

    void process(const float* const * inputs, float* const * outputs, int frames) {
        for (int c = 0; c < kChannels; ++c) {
            in_channels_[0][static_cast<std::size_t>(c)] = const_cast<float*>(inputs[c]);
            out_channels_[0][static_cast<std::size_t>(c)] = outputs[c];
        }
        data_.numSamples = frames;
        processor_->process(data_);
    }

private:
    std::shared_ptr<Vst3Module> module_;
    vst3::IComponent* component_ = nullptr;
    vst3::IAudioProcessor* processor_ = nullptr;
    std::vector<vst3::SpeakerArrangement> in_arr_, out_arr_;
    std::vector<vst3::AudioBusBuffers> in_, out_;
    std::vector<std::vector<float*>> in_channels_, out_channels_;
    std::vector<float> silence_, scratch_;
    ParamChanges in_changes_, out_changes_;
    EventList in_events_, out_events_;
    vst3::ProcessContext context_{};
    vst3::ProcessData data_;
};

std::unique_ptr<Vst3Processor> make_vst3(const std::string& path, int block) {
    const char* error = "";
    std::unique_ptr<Vst3Processor> made = Vst3Processor::create(path, {}, &error);
    if (!made || !made->prepare(kRate, block)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error);
        std::exit(1);
    }
    return made;
}

std::unique_ptr<PluginInstance> make_vst2(const std::string& path, int block) {
    const char* error = "";
    VstInt32 told = 0;
    AEffect* effect = vst_plugin(path.c_str(), &error, &told);
    if (!effect) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error);
        std::exit(1);
    }
    std::unique_ptr<PluginInstance> made = vst2_instance(effect, told);
    if (!made) std::exit(1);
    made->set_samplerate(static_cast<float>(kRate));
    made->set_block_size(block);
    if (!made->driver().prepare(made->processor()->layout(), block)) std::exit(1);
    return made;
}

struct Buffers {
    std::vector<std::vector<float>> audio, out;
    const float* in_at[kChannels];
    float* out_at[kChannels];
    long frames;
    explicit Buffers(long frames_) : audio(program_audio(frames_)), out(kChannels), frames(frames_) {
        for (auto& channel : out) channel.assign(static_cast<std::size_t>(frames_), 0.0f);
    }
    void point(long at) {
        for (int c = 0; c < kChannels; ++c) {
            in_at[c] = audio[static_cast<std::size_t>(c)].data() + at;
            out_at[c] = out[static_cast<std::size_t>(c)].data() + at;
        }
    }
};

// The host's share of one format at one block size: ours and the bare call,
// seconds for `blocks` blocks each.
struct Timing {
    double ours, bare;
    std::size_t allocations;  // made by our runs, all rounds
};

Timing time_vst3(const std::string& path, Buffers& buffers, int block, long blocks, int rounds) {
    std::unique_ptr<Vst3Processor> ours = make_vst3(path, block);
    BareVst3 bare(path, block);
    std::size_t made = 0;
    Runner run_ours = [&](long at, int frames) {
        buffers.point(at);
        ProcessCall call;
        call.inputs = buffers.in_at;
        call.outputs = buffers.out_at;
        call.frames = frames;
        std::size_t before = allocations;
        ours->process(call);
        made += allocations - before;
    };
    Runner run_bare = [&](long at, int frames) {
        buffers.point(at);
        bare.process(buffers.in_at, buffers.out_at, frames);
    };
    std::vector<double> best = best_times({run_ours, run_bare}, buffers.frames, block, blocks, rounds);
    return {best[0], best[1], made};
}

Timing time_vst2(const std::string& path, Buffers& buffers, int block, long blocks, int rounds) {
    std::unique_ptr<PluginInstance> ours = make_vst2(path, block);
    AEffect* effect = vst2_effect(*ours);
    Processor& processor = *ours->processor();
    std::size_t made = 0;
    Runner run_ours = [&](long at, int frames) {
        buffers.point(at);
        Piece piece;
        piece.inputs = buffers.in_at;
        piece.inputs_given = kChannels;
        piece.input_frames = frames;
        piece.outputs = buffers.out_at;
        piece.outputs_given = kChannels;
        piece.frames = frames;
        std::size_t before = allocations;
        ours->driver().run(processor, piece);
        made += allocations - before;
    };
    Runner run_bare = [&](long at, int frames) {
        buffers.point(at);
        effect->processReplacing(effect, const_cast<float**>(buffers.in_at), buffers.out_at, frames);
    };
    std::vector<double> best = best_times({run_ours, run_bare}, buffers.frames, block, blocks, rounds);
    return {best[0], best[1], made};
}

// Milliseconds to make (and prepare) one instance after the first, median of
// kInstances, and the MiB of resident memory those kInstances take.
template <typename Make>
void instances(const char* format, Make make) {
    auto first = make();
    double before = rss_mib();
    std::vector<decltype(first)> kept;
    std::vector<double> took;
    for (int i = 0; i < kInstances; ++i) {
        Clock::time_point start = Clock::now();
        kept.push_back(make());
        took.push_back(seconds_since(start) * 1e3);
    }
    double after = rss_mib();
    std::sort(took.begin(), took.end());
    std::printf("%s construct_ms %.3f\n", format, took[took.size() / 2]);
    std::printf("%s memory_%d_mib %.2f\n", format, kInstances, after - before);
}

void in_child(const std::function<void()>& work) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        work();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
}

void report(const char* format, const char* figure, const Timing& t, long blocks) {
    std::printf("%s %s blocks %ld ours_s %.6f bare_s %.6f host_ns_per_block %.1f host_share %.5f allocations %zu\n",
                format, figure, blocks, t.ours, t.bare, (t.ours - t.bare) * 1e9 / static_cast<double>(blocks),
                (t.ours - t.bare) / t.ours, t.allocations);
}

}  // namespace

int main(int argc, char** argv) {
    std::string bundle = "/usr/lib/vst3/ZamCompX2.vst3";
    std::string vst2 = "/usr/lib/vst/ZamCompX2-vst.so";
    double seconds = 60.0;
    int rounds = 5;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else
            positional.push_back(arg);
    }
    if (positional.size() > 0) bundle = positional[0];
    if (positional.size() > 1) vst2 = positional[1];
    if (seconds <= 0 || rounds <= 0) return 2;

    // Each format's instances are counted in a process of their own, so that
    // neither finds the heap room the other (or a render) has freed.
    in_child([&] { instances("vst3", [&] { return make_vst3(bundle, 512); }); });
    in_child([&] { instances("vst2", [&] { return make_vst2(vst2, 512); }); });

    // Whole-recording figures cover the recording; the small blocks cycle over one second of it.
    long frames = static_cast<long>(seconds * kRate);
    Buffers buffers(frames);
    struct Format {
        const char* name;
        std::function<Timing(Buffers&, int, long, int)> time;
    } formats[] = {
        {"vst3", [&](Buffers& b, int block, long n, int r) { return time_vst3(bundle, b, block, n, r); }},
        {"vst2", [&](Buffers& b, int block, long n, int r) { return time_vst2(vst2, b, block, n, r); }},
    };
    for (const Format& format : formats) {
        Buffers one_second(static_cast<long>(kRate));
        report(format.name, "block64", format.time(one_second, kSmallBlock, kSmallBlocks, rounds), kSmallBlocks);
        for (int block : {512, 4096}) {
            long blocks = frames / block;
            std::string figure = "render" + std::to_string(block);
            report(format.name, figure.c_str(), format.time(buffers, block, blocks, std::max(1, rounds / 2)),
                   blocks);
        }
        std::fflush(stdout);
    }
    return 0;
}
