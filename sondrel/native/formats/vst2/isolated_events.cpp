/*
 * Packs the events of one call into flat bytes, and rebuilds them as a VstEvents block whose
 * pointers hold in the reading process. The caller sizes the data with events_size() and
 * write_events() fills it; both choose the SysEx events that cross by sysex_bytes(), so size and
 * content agree. read_events() checks the count and the lengths first and only then lays out the
 * block.
 */
#include "native/formats/vst2/isolated_events.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "native/processor/piece_driver.h"
#include "native/formats/vst2/isolated_link.h"

namespace sondrel {
namespace isolated {

namespace {

constexpr std::size_t kRecord = sizeof(VstEvent);
// In the host process each event gets room for the larger of the two records.
constexpr std::size_t kSlot = std::max(sizeof(VstEvent), sizeof(VstMidiSysexEvent));
static_assert(kSlot % alignof(VstMidiSysexEvent) == 0, "slots keep the records aligned");
static_assert(offsetof(VstEvent, data) == offsetof(VstMidiSysexEvent, dumpBytes), "dumpBytes where data starts");

bool is_sysex(const VstEvent* e) { return e && e->type == kVstSysExType; }

// The bytes of a SysEx event that crosses; false for one that does not.
bool sysex_bytes(const VstEvent* e, std::size_t* n) {
    // Only for an event is_sysex() has accepted, as the cast reads the SysEx fields. A length of 0
    // passes even with a null sysexDump; a longer one needs the pointer.
    const auto* x = reinterpret_cast<const VstMidiSysexEvent*>(e);
    if (x->dumpBytes < 0 || static_cast<std::size_t>(x->dumpBytes) > kMaxSysexBytes ||
        (x->dumpBytes > 0 && !x->sysexDump))
        return false;
    *n = static_cast<std::size_t>(x->dumpBytes);
    return true;
}

}  // namespace

std::size_t events_size(const VstEvents& events) {
    // A null event takes a whole record, as write_events() gives it a zeroed one. With 32-byte
    // records, a short event and a SysEx event of 10 bytes need kEventsOffset + 74.
    std::size_t size = kEventsOffset, n = 0;
    for (VstInt32 i = 0; i < events.numEvents; ++i) {
        const VstEvent* e = events.events[i];
        if (!is_sysex(e))
            size += kRecord;
        else if (sysex_bytes(e, &n))
            size += kRecord + n;
    }
    return size;
}

void write_events(const VstEvents& events, unsigned char* to) {
    VstInt32 count = 0;
    unsigned char* record = to + kEventsOffset;
    // Counted in a pass of its own because the count fixes where the SysEx bytes start: of three
    // events with one too long, two cross, and the bytes begin 64 after the first record.
    for (VstInt32 i = 0; i < events.numEvents; ++i) {
        std::size_t n = 0;
        if (!is_sysex(events.events[i]) || sysex_bytes(events.events[i], &n)) ++count;
    }
    unsigned char* bytes = record + static_cast<std::size_t>(count) * kRecord;
    std::memcpy(to, &count, sizeof count);
    for (VstInt32 i = 0; i < events.numEvents; ++i) {
        const VstEvent* e = events.events[i];
        std::size_t n = 0;
        if (!e) {
            std::memset(record, 0, kRecord);  // as a null pointer reaches no plug-in
        } else if (!is_sysex(e)) {
            std::memcpy(record, e, kRecord);
        } else {
            // Skipped without moving record on, so the next event takes the place and the records
            // stay without gaps.
            if (!sysex_bytes(e, &n)) continue;
            const auto* x = reinterpret_cast<const VstMidiSysexEvent*>(e);
            std::memset(record, 0, kRecord);
            // Stops after dumpBytes: sysexDump is an address of this process and means nothing in
            // the other.
            std::memcpy(record, x, offsetof(VstMidiSysexEvent, dumpBytes) + sizeof x->dumpBytes);
            if (n) std::memcpy(bytes, x->sysexDump, n);
            bytes += n;
        }
        record += kRecord;
    }
}

bool read_events(const unsigned char* from, std::size_t size, std::vector<unsigned char>& block) {
    VstInt32 count = 0;
    if (size < kEventsOffset) return false;
    std::memcpy(&count, from, sizeof count);
    // Dividing keeps a huge count from overflowing a product, and it ensures bytes_at <= size, so
    // size - bytes_at below cannot wrap.
    if (count < 0 || static_cast<std::size_t>(count) > (size - kEventsOffset) / kRecord) return false;
    const auto n = static_cast<std::size_t>(count);
    const unsigned char* records = from + kEventsOffset;
    const std::size_t bytes_at = kEventsOffset + n * kRecord;
    // Every SysEx length within bounds and the bytes within the data, before anything is made.
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        VstEvent e;
        std::memcpy(&e, records + i * kRecord, kRecord);
        if (e.type != kVstSysExType) continue;
        VstInt32 dump = 0;
        std::memcpy(&dump, e.data, sizeof dump);
        if (dump < 0 || static_cast<std::size_t>(dump) > kMaxSysexBytes) return false;
        total += static_cast<std::size_t>(dump);
        if (total > size - bytes_at) return false;
    }
    // The block holds the pointer array, then n slots, then the SysEx bytes. The array has at
    // least the two entries VstEvents declares, even for no events.
    const std::size_t head = offsetof(VstEvents, events) + std::max<std::size_t>(n, 2) * sizeof(VstEvent*);
    try {
        block.assign(head + n * kSlot + total, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto* events = reinterpret_cast<VstEvents*>(block.data());
    events->numEvents = count;
    VstEvent** slots = events->events;  // past the declared two: the block has room
    unsigned char* slot = block.data() + head;
    char* dumps = reinterpret_cast<char*>(slot + n * kSlot);
    const unsigned char* sent = from + bytes_at;
    for (std::size_t i = 0; i < n; ++i, slot += kSlot) {
        const unsigned char* record = records + i * kRecord;
        slots[i] = reinterpret_cast<VstEvent*>(slot);
        VstEvent e;
        std::memcpy(&e, record, kRecord);
        if (e.type != kVstSysExType) {
            std::memcpy(slot, record, kRecord);
            continue;
        }
        VstMidiSysexEvent x;
        std::memset(&x, 0, sizeof x);
        std::memcpy(&x, record, offsetof(VstMidiSysexEvent, dumpBytes) + sizeof x.dumpBytes);
        const auto dump = static_cast<std::size_t>(x.dumpBytes);
        // The record's own byteSize is replaced, as the slot now holds a whole VstMidiSysexEvent.
        x.byteSize = sizeof(VstMidiSysexEvent);
        x.sysexDump = dump ? dumps : nullptr;
        std::memcpy(dumps, sent, dump);
        dumps += dump;
        sent += dump;
        std::memcpy(slot, &x, sizeof x);
    }
    return true;
}

}  // namespace isolated
}  // namespace sondrel
