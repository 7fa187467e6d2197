// Probing a VST3 or LV2 bundle: the scanner starts this program on it
// (--describe-bundle), which loads each plug-in of the bundle, drives it
// through a short block and writes what it found; a bundle that crashes or
// hangs fails only its own findings.
#pragma once

#include <string>
#include <vector>

#include "finding.h"

namespace sondrel {

// The format of a folder that is a plug-in bundle ("VST3": NAME.vst3, "LV2": a
// folder holding manifest.ttl), or null.
const char* bundle_format(const std::string& folder);

// The findings of the bundle at path, one per plug-in, probed in a process of
// its own started from program; each plug-in may take timeout_s to answer.
std::vector<Finding> probe_bundle(const char* program, const std::string& path, const char* format,
                                  double timeout_s, int quiet_fd);

// In the process started for a bundle: describes its plug-ins to stdout;
// returns the exit status (the caller ends the process without exit handlers,
// which modules left loaded may crash in).
int describe_bundle(const char* format, const char* path);

}  // namespace sondrel
