// The MIDI events of a whole-recording call (VstPlugin.process, Chain.process),
// read from Python and checked.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/core/binding.h"
#include "native/processor/events.h"

namespace sondrel {

// The events of a recording, read from Python: the SysEx ones point into sysex.
struct MidiEvents {
    std::vector<TimedEvent> events;
    std::vector<unsigned char> sysex;  // the SysEx messages' bytes, one after another
    const TimedEvent* data() const { return events.data(); }
    std::size_t size() const { return events.size(); }
};

// The events of `midi` (None: none): (time, bytes) pairs, or objects with
// .time and .bytes() (as mido's messages have); times in frames, or in seconds
// at rate when seconds is true (rounded to the nearest frame). Each checked:
// ValueError or TypeError naming the first bad one.
bool parse_midi(PyObject* midi, Py_ssize_t frames, double rate, bool seconds, MidiEvents& out, const char* caller);

}  // namespace sondrel
