// Speed of Dravelin's processReplacing on stereo blocks of 512 frames at 44100 Hz,
// beside two baselines over the same buffers: the bare carrier phase recurrence
// (the chain of dependent 32-bit additions a frame-by-frame oscillator walks), and
// the floor of any ring modulator: the inputs times a carrier read from a table,
// four frames a vector, with no oscillator at all. On Linux, when valgrind is on
// the PATH, each figure also gets its instructions per frame, counted by callgrind
// over the same blocks in a child run of this program.
//
//   bench_dravelin [path/to/Dravelin.so]
// The Windows build's bench_dravelin.exe runs the same under wine (times only).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "native/platform/platform_loader.h"
#include "vst/vst2.h"
#include "dravelin/core/shapes.h"

namespace {

constexpr int kFrames = 512;
constexpr int kBlocks = 500;         // blocks a repetition processes
constexpr int kRepetitions = 200;    // the best repetition counts: the machines are noisy
constexpr int kCountedBlocks = 200;  // blocks callgrind counts for each figure
constexpr double kRate = 44100.0;
constexpr double kPi = 3.14159265358979323846;

VstIntPtr VSTCALLBACK host(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
    return opcode == audioMasterVersion ? 2 : 0;
}

typedef float Float4 __attribute__((vector_size(16)));

struct Buffers {
    std::vector<float> inL, inR, outL, outR, carrier;
    Buffers() : inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames), carrier(kFrames) {
        for (int i = 0; i < kFrames; ++i) {  // a quiet two-tone signal, never retriggering
            inL[i] = 0.5f * static_cast<float>(std::sin(i * 0.05));
            inR[i] = 0.5f * static_cast<float>(std::sin(i * 0.031));
            carrier[i] = static_cast<float>(std::sin(i * (kPi * 1000.0 / 22050.0)));  // the default carrier
        }
    }
};

// The first baseline: per frame w = phase; phase += step; wrap; out = in * w on both channels.
__attribute__((noinline)) void phaseRecurrence(const float* inL, const float* inR, float* outL, float* outR,
                                               int frames, float& phase, float step) {
    float p = phase;
    for (int i = 0; i < frames; ++i) {
        const float w = p;
        p += step;
        if (p > 1.0f) p -= 2.0f;
        outL[i] = inL[i] * w;
        outR[i] = inR[i] * w;
    }
    phase = p;
}

// The second: out = in * carrier[i], the carrier from a table, four frames a vector.
__attribute__((noinline)) void tableRingMod(const float* inL, const float* inR, const float* carrier, float* outL,
                                            float* outR, int frames) {
    for (int i = 0; i + 4 <= frames; i += 4) {
        Float4 l, r, c;
        std::memcpy(&l, inL + i, sizeof l);
        std::memcpy(&r, inR + i, sizeof r);
        std::memcpy(&c, carrier + i, sizeof c);
        l *= c;
        r *= c;
        std::memcpy(outL + i, &l, sizeof l);
        std::memcpy(outR + i, &r, sizeof r);
    }
}

struct Case {
    const char* name;
    float lfoToFrequency, lfoToDepth, lfoWaveform;
    double target;       // ratio to the phase recurrence not to exceed
    double floorTarget;  // ratio to the table floor not to exceed; 0 for none
};

// The middle of the SQUARE band.
const float kSquare = static_cast<float>((dravelin::kSquare + 0.5) / (0.999 * dravelin::kNumShapes));
const Case kCases[] = {
    {"default program", 0.0f, 0.0f, 0.0f, 0.6, 2.0},
    {"LFO to frequency (SINE LFO)", 1.0f, 0.0f, 0.0f, 1.2, 2.0},
    {"LFO to depth (SQUARE LFO)", 0.0f, 1.0f, kSquare, 2.0, 0.0},
    {"LFO to frequency and depth (SQUARE)", 1.0f, 1.0f, kSquare, 2.0, 0.0},
};
constexpr int kCaseCount = sizeof kCases / sizeof kCases[0];
// Figures by index: the two baselines, then the cases.
constexpr int kRecurrence = 0, kTable = 1, kFirstCase = 2, kFigures = kFirstCase + kCaseCount;

// The plug-in's instances, one per case, and the buffers they share.
struct Bench {
    Buffers buf;
    float* ins[2];
    float* outs[2];
    AEffect* fx[kCaseCount] = {};
    float phase = -1.0f;
    const float step = static_cast<float>(1000.0 / (0.5 * kRate));

    Bench() : ins{buf.inL.data(), buf.inR.data()}, outs{buf.outL.data(), buf.outR.data()} {}

    bool load(const char* path) {
        std::string why;
        void* lib = sondrel::platform::library_open(path, &why);
        if (!lib) {
            std::fprintf(stderr, "cannot load %s: %s\n", path, why.c_str());
            return false;
        }
        auto entry = reinterpret_cast<VstPluginEntry>(sondrel::platform::library_symbol(lib, "VSTPluginMain"));
        if (!entry) {
            std::fprintf(stderr, "%s exports no VSTPluginMain\n", path);
            return false;
        }
        for (int c = 0; c < kCaseCount; ++c) {
            AEffect* e = fx[c] = entry(host);
            if (!e) {
                std::fprintf(stderr, "%s returned no instance\n", path);
                return false;
            }
            e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, static_cast<float>(kRate));
            e->dispatcher(e, effSetBlockSize, 0, kFrames, nullptr, 0.0f);
            e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0.0f);
            e->setParameter(e, 4, kCases[c].lfoWaveform);
            e->setParameter(e, 5, kCases[c].lfoToFrequency);
            e->setParameter(e, 6, kCases[c].lfoToDepth);
        }
        return true;
    }

    void block(int figure) {
        if (figure == kRecurrence) {
            phaseRecurrence(ins[0], ins[1], outs[0], outs[1], kFrames, phase, step);
        } else if (figure == kTable) {
            tableRingMod(ins[0], ins[1], buf.carrier.data(), outs[0], outs[1], kFrames);
        } else {
            AEffect* e = fx[figure - kFirstCase];
            e->processReplacing(e, ins, outs, kFrames);
        }
    }

    double nsPerFrame(int figure) {
        const auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < kBlocks; ++b) block(figure);
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        return took.count() / (double(kBlocks) * kFrames);
    }

    void close() {
        for (AEffect* e : fx)
            if (e) e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
    }
};

}  // namespace

// The blocks callgrind counts (named with --toggle-collect): a figure's blocks
// after one warm-up block, the plug-in's code included.
extern "C" __attribute__((noinline)) void dravelin_bench_counted(Bench* bench, int figure) {
    for (int b = 0; b < kCountedBlocks; ++b) bench->block(figure);
}

namespace {

// Instructions per frame of one figure, from a callgrind run of this program with
// --count; negative when it could not be counted.
double instructionsPerFrame(const char* self, const char* path, int figure) {
#ifdef _WIN32
    (void)self, (void)path, (void)figure;
    return -1.0;
#else
    const std::string out = "/tmp/bench_dravelin_callgrind." + std::to_string(figure);
    const std::string command =
        "valgrind --tool=callgrind --toggle-collect=dravelin_bench_counted --callgrind-out-file=" + out + " '" +
        self + "' --count " + std::to_string(figure) + " '" + path + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return -1.0;
    std::FILE* f = std::fopen(out.c_str(), "r");
    if (!f) return -1.0;
    char line[256];
    double total = -1.0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "totals:", 7) == 0) total = std::atof(line + 7);
    }
    std::fclose(f);
    std::remove(out.c_str());
    return total < 0 ? total : total / (double(kCountedBlocks) * kFrames);
#endif
}

bool haveValgrind() {
#ifdef _WIN32
    return false;
#else
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
#endif
}

const char* figureName(int figure) {
    if (figure == kRecurrence) return "baseline: phase recurrence";
    if (figure == kTable) return "baseline: table ring-mod floor";
    return kCases[figure - kFirstCase].name;
}

}  // namespace

int main(int argc, char** argv) {
    // --count FIGURE [path]: the child run callgrind watches.
    const bool counting = argc > 2 && std::strcmp(argv[1], "--count") == 0;
    const int argPath = counting ? 3 : 1;
    const char* path = argc > argPath ? argv[argPath] : DRAVELIN_PATH;
    Bench bench;
    if (!bench.load(path)) return 1;
    if (counting) {
        const int figure = std::atoi(argv[2]);
        bench.block(figure);
        dravelin_bench_counted(&bench, figure);
        bench.close();
        return 0;
    }

    // Baselines and cases take turns in every repetition, so a busy spell of the
    // machine slows them alike; each keeps its best.
    double best[kFigures];
    std::fill(best, best + kFigures, 1e300);
    for (int r = 0; r < kRepetitions; ++r) {
        for (int f = 0; f < kFigures; ++f) best[f] = std::min(best[f], bench.nsPerFrame(f));
    }
    bench.close();

    double instructions[kFigures];
    const bool count = haveValgrind();
    for (int f = 0; f < kFigures; ++f) instructions[f] = count ? instructionsPerFrame(argv[0], path, f) : -1.0;

    const double realTimeNs = 1e9 / kRate;
    std::printf("%-36s %9s %9s %6s %6s %11s\n", "", "ns/frame", "x real", "/recur", "/table", "instr/frame");
    for (int f = 0; f < kFigures; ++f) {
        std::printf("%-36s %9.3f %9.0f %6.2f %6.2f", figureName(f), best[f], realTimeNs / best[f],
                    best[f] / best[kRecurrence], best[f] / best[kTable]);
        if (instructions[f] >= 0)
            std::printf(" %11.2f", instructions[f]);
        else
            std::printf(" %11s", "-");
        if (f >= kFirstCase) {
            const Case& c = kCases[f - kFirstCase];
            const double ratio = best[f] / best[kRecurrence];
            std::printf("  target /recur <= %.1f %s", c.target, ratio <= c.target ? "met" : "NOT met");
            if (c.floorTarget > 0) {
                const double floorRatio = best[f] / best[kTable];
                std::printf(", /table <= %.1f %s", c.floorTarget, floorRatio <= c.floorTarget ? "met" : "NOT met");
            }
        }
        std::printf("\n");
    }
    if (!count) std::printf("(instructions per frame need valgrind on the PATH, on Linux)\n");
    return 0;
}
