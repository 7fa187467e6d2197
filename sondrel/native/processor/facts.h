// What a plug-in tells of itself beside its counts, as the scanner reports it
// and a plug-in's info() gives it: names, unique id, version, category, and the
// format it was loaded as. Never touches Python.
#pragma once

#include <string>

namespace sondrel {

struct PluginFacts {
    std::string name, vendor, product;
    long long unique_id = 0, version = 0, vst_version = 0, category = 0;
    std::string format;  // "VST2", ...
};

}  // namespace sondrel
