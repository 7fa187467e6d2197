// The events of an effProcessEvents call as they cross to the host process:
// short and SysEx events arrive as sent, and data that does not hold what it
// says (a count, a SysEx length past the data or past the limit) is refused
// whole, never read past.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "native/processor/piece_driver.h"
#include "native/formats/vst2/isolated_events.h"
#include "native/formats/vst2/isolated_link.h"

namespace {

using namespace sondrel;

struct Sent {
    VstMidiEvent note{};
    VstMidiSysexEvent dump{};
    std::vector<char> bytes;
    std::vector<unsigned char> block;  // VstEvents with room for three pointers
    VstEvents* events() { return reinterpret_cast<VstEvents*>(block.data()); }

    explicit Sent(std::size_t dump_size) : bytes(dump_size), block(sizeof(VstEvents) + sizeof(VstEvent*)) {
        note.type = kVstMidiType;
        note.byteSize = sizeof note;
        note.deltaFrames = 7;
        note.midiData[0] = static_cast<char>(0x90);
        note.midiData[1] = 0x40;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 128);
        if (!bytes.empty()) bytes.front() = static_cast<char>(0xF0), bytes.back() = static_cast<char>(0xF7);
        dump.type = kVstSysExType;
        dump.byteSize = sizeof dump;
        dump.deltaFrames = 9;
        dump.dumpBytes = static_cast<VstInt32>(bytes.size());
        dump.sysexDump = bytes.data();
        VstEvent** slots = events()->events;
        slots[0] = reinterpret_cast<VstEvent*>(&dump);
        slots[1] = reinterpret_cast<VstEvent*>(&note);
        slots[2] = reinterpret_cast<VstEvent*>(&dump);
        events()->numEvents = 3;
    }
    std::vector<unsigned char> wire() {
        std::vector<unsigned char> data(isolated::events_size(*events()));
        isolated::write_events(*events(), data.data());
        return data;
    }
};

TEST(IsolatedEvents, ShortAndSysexEventsArriveAsSent) {
    Sent sent(300);
    const std::vector<unsigned char> data = sent.wire();
    EXPECT_EQ(data.size(), isolated::kEventsOffset + 3 * sizeof(VstEvent) + 2 * 300);
    std::vector<unsigned char> block;
    ASSERT_TRUE(isolated::read_events(data.data(), data.size(), block));
    const auto* events = reinterpret_cast<const VstEvents*>(block.data());
    ASSERT_EQ(events->numEvents, 3);
    VstEvent* const * got = events->events;
    for (int i : {0, 2}) {
        const auto* x = reinterpret_cast<const VstMidiSysexEvent*>(got[i]);
        EXPECT_EQ(x->type, kVstSysExType);
        EXPECT_EQ(x->byteSize, static_cast<VstInt32>(sizeof(VstMidiSysexEvent)));
        EXPECT_EQ(x->deltaFrames, 9);
        ASSERT_EQ(x->dumpBytes, 300);
        EXPECT_EQ(std::memcmp(x->sysexDump, sent.bytes.data(), 300), 0);
        // Inside the block, which the host process keeps until the next processing call.
        EXPECT_GE(reinterpret_cast<const unsigned char*>(x->sysexDump), block.data());
        EXPECT_LE(reinterpret_cast<const unsigned char*>(x->sysexDump) + 300, block.data() + block.size());
    }
    EXPECT_EQ(std::memcmp(got[1], &sent.note, sizeof sent.note), 0);
}

TEST(IsolatedEvents, TheSenderLeavesOutSysexBeyondTheLimit) {
    Sent sent(kMaxSysexBytes + 1);
    const std::vector<unsigned char> data = sent.wire();
    std::vector<unsigned char> block;
    ASSERT_TRUE(isolated::read_events(data.data(), data.size(), block));
    const auto* events = reinterpret_cast<const VstEvents*>(block.data());
    ASSERT_EQ(events->numEvents, 1);
    EXPECT_EQ(events->events[0]->type, kVstMidiType);
    Sent longest(kMaxSysexBytes);
    EXPECT_EQ(longest.wire().size(), isolated::kEventsOffset + 3 * sizeof(VstEvent) + 2 * kMaxSysexBytes);
}

// Data as a careless or hostile sender might write it: each is refused.
TEST(IsolatedEvents, DataThatDoesNotHoldWhatItSaysIsRefused) {
    const std::vector<unsigned char> good = Sent(100).wire();
    const std::size_t first = isolated::kEventsOffset, length = first + offsetof(VstMidiSysexEvent, dumpBytes);
    auto with_int = [&](std::size_t at, VstInt32 v) {
        std::vector<unsigned char> d = good;
        std::memcpy(d.data() + at, &v, sizeof v);
        return d;
    };
    const std::vector<std::vector<unsigned char>> bad = {
        with_int(0, -1),                                              // a negative count
        with_int(0, 4),                                               // more records than the data holds
        with_int(0, 0x7fffffff),                                      // a count that would overflow
        with_int(length, -5),                                         // a negative SysEx length
        with_int(length, 101),                                        // bytes past the data
        with_int(length, static_cast<VstInt32>(kMaxSysexBytes + 1)),  // past the limit
        std::vector<unsigned char>(good.begin(), good.end() - 1),     // the last byte missing
        std::vector<unsigned char>(good.begin(), good.begin() + 4),   // not even the count's room
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        std::vector<unsigned char> block = {1, 2, 3};
        EXPECT_FALSE(isolated::read_events(bad[i].data(), bad[i].size(), block)) << "case " << i;
        EXPECT_EQ(block.size(), 3u) << "case " << i;
    }
    std::vector<unsigned char> block;
    EXPECT_TRUE(isolated::read_events(good.data(), good.size(), block));
}

}  // namespace
