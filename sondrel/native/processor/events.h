// MIDI events on the frames of a recording or a piece, as every plug-in format
// is handed them: the format turns them into its own event blocks. Never
// touches Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sondrel {

// The longest SysEx message handed to a plug-in, F0 and F7 included: larger
// dumps than any instrument's patch bank, small enough to check cheaply.
constexpr std::size_t kMaxSysexBytes = 64 * 1024;

// One MIDI message at a frame: a short one (size 1 to 3, in data), or a SysEx
// one (size 0): sysex_size bytes at sysex, F0 to F7. Whoever keeps events
// longer than the call that gave them copies the SysEx bytes.
struct TimedEvent {
    std::int32_t frame;
    unsigned char size;
    unsigned char data[3];
    const unsigned char* sysex = nullptr;
    std::size_t sysex_size = 0;
};

// A piece's events in order, frames counted from the piece's first frame.
struct EventSpan {
    const TimedEvent* events = nullptr;
    std::size_t count = 0;
};

}  // namespace sondrel
