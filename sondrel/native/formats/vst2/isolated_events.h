// The events of one effProcessEvents call as they cross the link to the host
// process: the count (int32), then from kEventsOffset a 32-byte record for each
// event, then the bytes of the SysEx ones one after another. A SysEx record
// carries its dumpBytes where a short event has its data; every other event
// crosses as its 32 bytes. Each side bounds what it takes: SysEx messages of up
// to kMaxSysexBytes, records and bytes within the data the call holds.
#pragma once

#include <cstddef>
#include <vector>

#include "vst/vst2.h"

namespace sondrel {
namespace isolated {

// The data bytes the events take; SysEx events without bytes or longer than
// kMaxSysexBytes are left out.
std::size_t events_size(const VstEvents& events);
// Writes them at to, events_size(events) bytes.
void write_events(const VstEvents& events, unsigned char* to);
// The events in size bytes at from, as a VstEvents block whose events and
// SysEx bytes live in block too; false (block untouched) when the data does not
// hold what it says.
bool read_events(const unsigned char* from, std::size_t size, std::vector<unsigned char>& block);

}  // namespace isolated
}  // namespace sondrel
