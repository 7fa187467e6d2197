// Renders the reference blocks through the plug-in's binary interface and writes
// them (the reference a Linux build keeps) or compares them value for value with
// such a file (a Windows build under wine).
//
//   dravelin_render write FILE
//   dravelin_render compare FILE
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "dravelin_host.h"

using namespace dravelin_test;

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "write" && mode != "compare") {
        std::fprintf(stderr, "usage: %s write|compare FILE\n", argv[0]);
        return 2;
    }
    try {
        const NewTarget plugin = [] { return std::make_unique<Instance>(); };
        return mode == "write" ? writeBlocks(argv[2], plugin) : compareBlocks(argv[2], plugin);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
