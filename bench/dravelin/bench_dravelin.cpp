// Speed of Dravelin's processReplacing on stereo blocks of 512 frames at 44100 Hz,
// as a ratio to the bare carrier phase recurrence over the same buffers: the chain
// of dependent 32-bit additions that any implementation has to walk.
//
//   bench_dravelin [path/to/Dravelin.so]
// The Windows build's bench_dravelin.exe runs the same under wine.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host/platform_loader.h"
#include "vst/vst2.h"

namespace {

constexpr int kFrames = 512;
constexpr int kBlocks = 500;       // blocks a repetition processes
constexpr int kRepetitions = 200;  // the best repetition counts: the machines are noisy
constexpr double kRate = 44100.0;

VstIntPtr VSTCALLBACK host(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
    return opcode == audioMasterVersion ? 2 : 0;
}

struct Buffers {
    std::vector<float> inL, inR, outL, outR;
    Buffers() : inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames) {
        for (int i = 0; i < kFrames; ++i) {  // a quiet two-tone signal, never retriggering
            inL[i] = 0.5f * static_cast<float>(std::sin(i * 0.05));
            inR[i] = 0.5f * static_cast<float>(std::sin(i * 0.031));
        }
    }
};

// The baseline: per frame w = phase; phase += step; wrap; out = in * w on both channels.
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

template <typename Block>
double nsPerFrame(Block block) {
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < kBlocks; ++b) block();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / (double(kBlocks) * kFrames);
}

struct Case {
    const char* name;
    float lfoToFrequency, lfoToDepth, lfoWaveform;
    double target;  // ratio to the baseline not to exceed
};

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : DRAVELIN_PATH;
    std::string why;
    void* lib = sondrel::platform::library_open(path, &why);
    if (!lib) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, why.c_str());
        return 1;
    }
    auto entry = reinterpret_cast<VstPluginEntry>(sondrel::platform::library_symbol(lib, "VSTPluginMain"));
    if (!entry) {
        std::fprintf(stderr, "%s exports no VSTPluginMain\n", path);
        return 1;
    }

    Buffers buf;
    float* ins[2] = {buf.inL.data(), buf.inR.data()};
    float* outs[2] = {buf.outL.data(), buf.outR.data()};

    const float square = 2.5f / 6.993f;  // middle of the SQUARE band
    const Case cases[] = {
        {"default program", 0.0f, 0.0f, 0.0f, 1.2},
        {"LFO to frequency (SINE LFO)", 1.0f, 0.0f, 0.0f, 2.0},
        {"LFO to depth (SQUARE LFO)", 0.0f, 1.0f, square, 2.0},
        {"LFO to frequency and depth (SQUARE)", 1.0f, 1.0f, square, 2.0},
    };
    constexpr int kCases = sizeof cases / sizeof cases[0];
    AEffect* fx[kCases];
    for (int c = 0; c < kCases; ++c) {
        fx[c] = entry(host);
        if (!fx[c]) {
            std::fprintf(stderr, "%s returned no instance\n", path);
            return 1;
        }
        AEffect* e = fx[c];
        e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, static_cast<float>(kRate));
        e->dispatcher(e, effSetBlockSize, 0, kFrames, nullptr, 0.0f);
        e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0.0f);
        e->setParameter(e, 4, cases[c].lfoWaveform);
        e->setParameter(e, 5, cases[c].lfoToFrequency);
        e->setParameter(e, 6, cases[c].lfoToDepth);
    }

    // Baseline and cases take turns in every repetition, so a busy spell of the
    // machine slows them alike; each keeps its best.
    float phase = -1.0f;
    const float step = static_cast<float>(1000.0 / (0.5 * kRate));
    double baseline = 1e300, best[kCases];
    std::fill(best, best + kCases, 1e300);
    for (int r = 0; r < kRepetitions; ++r) {
        baseline = std::min(baseline, nsPerFrame([&] {
                                phaseRecurrence(ins[0], ins[1], outs[0], outs[1], kFrames, phase, step);
                            }));
        for (int c = 0; c < kCases; ++c)
            best[c] = std::min(best[c], nsPerFrame([&] { fx[c]->processReplacing(fx[c], ins, outs, kFrames); }));
    }

    const double realTimeNs = 1e9 / kRate;
    std::printf("%-36s %7.3f ns/frame %7.0fx real time  ratio 1.00\n", "baseline: phase recurrence", baseline,
                realTimeNs / baseline);
    for (int c = 0; c < kCases; ++c) {
        std::printf("%-36s %7.3f ns/frame %7.0fx real time  ratio %.2f (target %.1f)\n", cases[c].name, best[c],
                    realTimeNs / best[c], best[c] / baseline, cases[c].target);
        fx[c]->dispatcher(fx[c], effClose, 0, 0, nullptr, 0.0f);
    }
    return 0;
}
