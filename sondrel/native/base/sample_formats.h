// The sample formats the device side knows: name, the module's sample-format
// code (the first PortAudio release's bit values, which scripts see), the same
// format as PortAudio v19 numbers it, and bytes per sample. The module's three
// format tables and the device's mapping to PortAudio are built from this list.
#pragma once

#include <string_view>

namespace sondrel {

struct SampleFormat {
    const char* name;
    long code;
    unsigned long v19_code;  // PortAudio v19's PaSampleFormat value
    long bytes;
};

inline constexpr SampleFormat kSampleFormats[] = {
    {"float32", 1, 0x01, 4}, {"int16", 2, 0x08, 2},  {"int32", 4, 0x02, 4},
    {"int8", 32, 0x10, 1},   {"uint8", 64, 0x20, 1}, {"custom", 65536, 0x10000, 4},
};

// The entry of a format name; checked at compile time where the name is constant.
constexpr const SampleFormat& sample_format(std::string_view name) {
    for (const SampleFormat& f : kSampleFormats) {
        // cppcheck-suppress useStlAlgorithm ; std::find_if is not constexpr before C++20
        if (name == f.name) return f;
    }
    throw "unknown sample format";
}

}  // namespace sondrel
