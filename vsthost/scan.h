// The plug-in scanner: every VST 2 file and VST3 or LV2 bundle under the paths given, each loaded in
// a host process of its own with a time limit, and what was found printed.
#pragma once

#include <string>
#include <vector>

namespace sondrel {

struct ScanOptions {
    std::vector<std::string> paths;  // files or folders (searched recursively)
    unsigned jobs = 1;               // plug-ins loaded at once
    bool json = false;               // one JSON object a line, else a table
    double timeout_s = 10.0;         // per plug-in call
};

// Prints the findings in the order of the files; returns the exit status.
int scan(const char* program, const ScanOptions& options);

}  // namespace sondrel
