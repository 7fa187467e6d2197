// The cost of keeping the caller's floating-point mode across a call into a
// plug-in (native/processor/fp_env.h): a 512-frame processReplacing call and a parameter
// read, each bare and under the guard, best of several runs, in the same run.
//   bench_fp_env <plugin.so>...
// Prints ns per call bare and guarded, and their ratio (guarded / bare).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "native/processor/fp_env.h"
#include "native/formats/vst2/vst2_loader.h"

namespace {

constexpr int kFrames = 512;
constexpr int kRuns = 7;

// Best ns per call of `calls` calls of f over kRuns runs (one more warms up).
template <class F>
double best_ns(long calls, F&& f) {
    double best = 1e300;
    for (int run = 0; run <= kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < calls; ++i) f();
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (run > 0) best = std::min(best, ns / static_cast<double>(calls));
    }
    return best;
}

void report(const char* what, double bare, double guarded) {
    std::printf("  %-28s bare %9.1f ns   guarded %9.1f ns   ratio %.3f\n", what, bare, guarded, guarded / bare);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <plugin.so>...\n", argv[0]);
        return 2;
    }
    for (int a = 1; a < argc; ++a) {
        const char* error = nullptr;
        VstInt32 told = 0;
        AEffect* e = sondrel::vst_plugin(argv[a], &error, &told);
        if (!e || !e->processReplacing || !e->getParameter) {
            std::fprintf(stderr, "%s: %s\n", argv[a], e ? "no processReplacing or getParameter" : error);
            return 1;
        }
        const std::size_t nin = static_cast<std::size_t>(std::max(e->numInputs, 2));
        const std::size_t nout = static_cast<std::size_t>(std::max(e->numOutputs, 2));
        std::vector<float> audio((nin + nout) * kFrames, 0.0f);
        for (std::size_t i = 0; i < nin * kFrames; ++i) audio[i] = 0.25f * static_cast<float>(i % 97) / 97.0f;
        std::vector<float*> ins(nin), outs(nout);
        for (std::size_t c = 0; c < nin; ++c) ins[c] = audio.data() + c * kFrames;
        for (std::size_t c = 0; c < nout; ++c) outs[c] = audio.data() + (nin + c) * kFrames;
        const auto process = [&] { e->processReplacing(e, ins.data(), outs.data(), kFrames); };
        volatile float sink = 0.0f;
        const auto read = [&] { sink = sink + e->getParameter(e, 0); };

        std::printf("%s\n", argv[a]);
        const long blocks = 20000, reads = 2000000;
        const double p_bare = best_ns(blocks, process);
        const double p_kept = best_ns(blocks, [&] {
            const sondrel::CallerFpEnv keep;
            process();
        });
        report("processReplacing, 512 frames", p_bare, p_kept);
        const double r_bare = best_ns(reads, read);
        const double r_kept = best_ns(reads, [&] {
            const sondrel::CallerFpEnv keep;
            read();
        });
        report("getParameter", r_bare, r_kept);
        sondrel::vst_dispatch(e, effMainsChanged, 0, 0);
        sondrel::vst_dispatch(e, effClose);
    }
    return 0;
}
