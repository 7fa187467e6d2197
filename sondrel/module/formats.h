// The sample formats the device side knows: name, PortAudio sample-format code,
// bytes per sample. The module's three format tables are built from this list.
#pragma once

namespace sondrel {

struct SampleFormat {
    const char* name;
    long code;
    long bytes;
};

inline constexpr SampleFormat kSampleFormats[] = {
    {"float32", 1, 4}, {"int16", 2, 2}, {"int32", 4, 4},
    {"int8", 32, 1},   {"uint8", 64, 1}, {"custom", 65536, 4},
};

}  // namespace sondrel
