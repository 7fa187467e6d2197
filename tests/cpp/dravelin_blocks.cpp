// The reference render over any BlockTarget, its file written or compared value
// for value, and the shapes' parameter values.
#include "dravelin_blocks.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dravelin/core/shapes.h"

namespace dravelin_test {

float shapeValue(int shape) { return static_cast<float>((shape + 0.5) / (0.999 * dravelin::kNumShapes)); }

namespace {

constexpr int kPrograms = 16;
const char* const kRoutings[] = {"no LFO routing", "LFO to frequency", "LFO to depth",
                                 "LFO to frequency and depth"};
constexpr int kRoutingCount = sizeof kRoutings / sizeof kRoutings[0];
// Block lengths: multiples of four and not, so every part of the loop runs.
const std::size_t kBlocks[] = {256, 131, 301};
constexpr std::size_t kAccumulated = 64;  // frames of one last block through the accumulating entry

// Noise from integer arithmetic only, the same on every platform: -0.9 to 0.9.
Stereo noise(std::size_t frames, std::uint32_t& state) {
    Stereo s(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        for (float* v : {&s.left[i], &s.right[i]}) {
            state = state * 1664525u + 1013904223u;
            *v = static_cast<float>(state >> 8) * (1.8f / 16777216.0f) - 0.9f;
        }
    }
    return s;
}

// Program p's own settings; the routing turns the LFO's two routes on or off.
void configure(BlockTarget& fx, int p, int routing) {
    if (p % 2) fx.setSampleRate(48000.0f);  // takes effect with the program
    fx.selectProgram(p);
    fx.set(0, 0.05f + 0.06f * p);
    fx.set(1, 1.0f - 0.2f * (p % 4));
    fx.set(2, shapeValue(p % (dravelin::kNumShapes + 1)));  // the last: beyond the bands, the silent shape
    fx.set(3, 0.3f + 0.04f * p);
    fx.set(4, shapeValue(p * 3 % dravelin::kNumShapes));
    fx.set(5, routing & 1 ? 0.4f + 0.03f * p : 0.0f);
    fx.set(6, routing & 2 ? 0.9f - 0.02f * p : 0.0f);
    fx.set(7, p % 3 ? 1.0f : 0.6f);  // 0.6: the noise retriggers the LFO
}

// Every output value of one program and routing, left then right of each block.
std::vector<float> render(const NewTarget& fresh, int p, int routing) {
    const std::unique_ptr<BlockTarget> made = fresh();
    BlockTarget& fx = *made;
    configure(fx, p, routing);
    std::uint32_t state = 12345u + static_cast<std::uint32_t>(p * kRoutingCount + routing);
    std::vector<float> out;
    auto keep = [&out](const Stereo& y) {
        out.insert(out.end(), y.left.begin(), y.left.end());
        out.insert(out.end(), y.right.begin(), y.right.end());
    };
    for (std::size_t frames : kBlocks) keep(fx.processReplacing(noise(frames, state)));
    const Stereo in = noise(kAccumulated, state);
    keep(fx.process(in, Stereo(kAccumulated, 0.25f)));
    return out;
}

std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

int writeBlocks(const char* path, const NewTarget& fresh) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    bool ok = true;
    for (int p = 0; p < kPrograms; ++p) {
        for (int r = 0; r < kRoutingCount; ++r) {
            const std::vector<float> block = render(fresh, p, r);
            ok = ok && std::fwrite(block.data(), sizeof(float), block.size(), f) == block.size();
        }
    }
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "writing %s failed\n", path);
    return ok ? 0 : 1;
}

int compareBlocks(const char* path, const NewTarget& fresh) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "no reference at %s: the Linux build's tests write it (build/dev/reference)\n", path);
        return 1;
    }
    long values = 0, differing = 0;
    bool truncated = false;
    for (int p = 0; p < kPrograms; ++p) {
        for (int r = 0; r < kRoutingCount; ++r) {
            const std::vector<float> got = render(fresh, p, r);
            std::vector<float> expected(got.size());
            if (std::fread(expected.data(), sizeof(float), expected.size(), f) != expected.size()) {
                truncated = true;
                break;
            }
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (bits(got[i]) == bits(expected[i])) continue;
                if (differing++ < 10)
                    std::printf("program %d, %s: value %zu is %.9g, the reference has %.9g\n", p, kRoutings[r], i,
                                got[i], expected[i]);
            }
            values += static_cast<long>(got.size());
        }
    }
    const bool longer = !truncated && std::fgetc(f) != EOF;
    std::fclose(f);
    if (truncated || longer) {
        std::printf("the reference %s holds %s values than rendered here\n", path, truncated ? "fewer" : "more");
        return 1;
    }
    std::printf("%ld values of %d programs under %d routings: %ld differ from the reference\n", values, kPrograms,
                kRoutingCount, differing);
    return differing ? 1 : 0;
}

}  // namespace dravelin_test
