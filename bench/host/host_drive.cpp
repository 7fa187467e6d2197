// Drives a plug-in through the native host layer alone: a sine in blocks of a
// given size, best of several runs. Prints the values processed per second.
//   host_drive <plugin.so> <block> <values> [runs]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "native/formats/vst2/vst2_processor.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <plugin.so> <block> <values> [runs]\n", argv[0]);
        return 2;
    }
    const int block = std::atoi(argv[2]);
    const long values = std::atol(argv[3]);
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    if (block <= 0 || values < block || runs <= 0) return 2;

    const char* error = nullptr;
    VstInt32 told = 0;
    AEffect* effect = sondrel::vst_plugin(argv[1], &error, &told);
    if (!effect) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error);
        return 1;
    }
    const std::unique_ptr<sondrel::PluginInstance> held = sondrel::vst2_instance(effect, told);
    if (!held) return 1;
    sondrel::PluginInstance& instance = *held;

    // The same 440 Hz sine the Python source hands out, precomputed.
    std::vector<float> sine(static_cast<std::size_t>(values));
    for (long i = 0; i < values; ++i) sine[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 44100.0));
    std::vector<float> out1(block), out2(block);

    const long blocks = values / block;
    double best = 1e300;
    for (int run = 0; run <= runs; ++run) {  // run 0 warms up
        auto start = std::chrono::steady_clock::now();
        for (long b = 0; b < blocks; ++b) {
            // Fresh zeroed outputs each block, as the Python chain's arrays are.
            std::fill(out1.begin(), out1.end(), 0.0f);
            std::fill(out2.begin(), out2.end(), 0.0f);
            sondrel::pull_process(instance, &sine[b * block], out1.data(), out2.data(), block, 1);
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run > 0) best = std::min(best, seconds);
    }
    std::printf("%.1f\n", static_cast<double>(blocks * block) / best);
    return 0;
}
