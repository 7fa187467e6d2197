// What the scanner found of one plug-in: a VST 2 file, or one class of a VST3
// bundle or one plug-in of an LV2 bundle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sondrel {

// The frames of the block of silence a probe drives each plug-in through.
constexpr std::int32_t kProbeFrames = 64;

struct Finding {
    std::string path;
    std::string format;   // "VST2", "VST3", "LV2"
    std::string verdict;  // loaded, refused, crashed, timed out
    std::string message;  // why it was not loaded
    int signal = 0, exit_status = -1;
    std::string name, vendor, product;
    std::string class_id, uri;  // what picks it out of its bundle (VST3, LV2)
    long long unique_id = 0, version = 0, vst_version = 0, category = 0;
    long long inputs = 0, outputs = 0, params = 0, programs = 0, latency = 0;
    bool synth = false, midi = false;
    std::vector<std::string> param_names;
};

}  // namespace sondrel
