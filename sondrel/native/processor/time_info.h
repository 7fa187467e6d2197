// Where the song stands for one piece, as a plug-in of any format is told: the
// transport (processor/transport.h) makes one before each piece; a format
// hands it on in its own form. Never touches Python.
#pragma once

#include <cstdint>

namespace sondrel {

struct TimeInfo {
    double rate = 44100.0;  // frames a second
    long long frame = 0;    // the piece's first frame on the transport
    double ppq = 0.0;       // quarter notes from frame 0 to it
    double bar_ppq = 0.0;   // quarter notes from frame 0 to the bar it falls in
    double bpm = 120.0;     // the tempo there
    std::int32_t numerator = 4, denominator = 4;
    bool playing = false;
    bool jumped = true;  // the transport moved other than by the last piece (or started)
};

}  // namespace sondrel
