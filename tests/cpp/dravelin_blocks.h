// Stereo blocks for the tests, and the reference render: a few blocks of every
// program under every LFO routing. Free of any plug-in format, so the plug-in
// through its binary interface and the core on its own render the same blocks
// (dravelin_render.cpp, test_dravelin_core.cpp).
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace dravelin_test {

struct Stereo {
    std::vector<float> left, right;
    Stereo() = default;
    Stereo(std::vector<float> l, std::vector<float> r) : left(std::move(l)), right(std::move(r)) {}
    explicit Stereo(std::size_t frames, float value = 0.0f) : left(frames, value), right(frames, value) {}
};

// Parameter values that select a shape: the middle of its band, shape k's band
// starting at k / (0.999 * dravelin::kNumShapes). Shape kNumShapes lies beyond the
// bands: the silent shape.
float shapeValue(int shape);

// A fresh ring modulator as the reference render drives it, under whatever format.
class BlockTarget {
public:
    virtual ~BlockTarget() = default;
    virtual void setSampleRate(float rate) = 0;
    virtual void selectProgram(int program) = 0;
    virtual void set(int index, float value) = 0;
    virtual Stereo processReplacing(const Stereo& in) = 0;
    // The accumulating form: adds onto a copy of prior.
    virtual Stereo process(const Stereo& in, const Stereo& prior) = 0;
};
using NewTarget = std::function<std::unique_ptr<BlockTarget>()>;

// Writes the reference render to a file, or compares it value for value with
// one, printing what differs; both answer 0 when all went well, 1 otherwise.
int writeBlocks(const char* path, const NewTarget& fresh);
int compareBlocks(const char* path, const NewTarget& fresh);

}  // namespace dravelin_test
