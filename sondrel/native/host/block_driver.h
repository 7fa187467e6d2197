// The block driver: the one place where a call of a plug-in's processing is put
// together, for the pull chain, whole recordings and the isolated host program.
// It keeps the pointer tables, private copies of the inputs, a silent channel
// and spare outputs, sized for the channel counts the plug-in declared when the
// driver was prepared, and hands each piece's timed MIDI events over before it.
// Never touches Python.
#pragma once

#include <cstddef>
#include <vector>

#include "native/processor/events.h"  // kMaxSysexBytes
#include "vst/vst2.h"

namespace sondrel {

struct VstSettings;  // native/host/vst_settings.h

// How a piece treats what the caller's outputs hold.
enum class VstOutputs {
    kAdd,      // the plug-in's output is added to it
    kReplace,  // it is written over
};

// Which processing entry a piece calls.
enum class VstEntry {
    kBest,          // processReplacing where the plug-in can, else process
    kReplacing,     // processReplacing
    kAccumulating,  // process
};

// One MIDI message at a frame of a recording: a short one (size 1 to 3, in
// data), or a SysEx one (size 0): sysex_size bytes at sysex, F0 to F7, which
// schedule() copies.
struct VstTimedEvent {
    VstInt32 frame;
    unsigned char size;
    unsigned char data[3];
    const unsigned char* sysex = nullptr;
    std::size_t sysex_size = 0;
};

// What one piece reads and writes.
struct VstPiece {
    // inputs[0..inputs_given) feed the plug-in's first inputs, input_frames
    // values each (the rest of the piece is silence); further inputs are silent.
    // One buffer given for several inputs reaches them as one buffer.
    const float* const * inputs = nullptr;
    std::size_t inputs_given = 0;
    VstInt32 input_frames = 0;
    // outputs[0..outputs_given), frames values each; a null one is not wanted.
    float* const * outputs = nullptr;
    std::size_t outputs_given = 0;
    VstInt32 frames = 0;
    VstOutputs mode = VstOutputs::kReplace;
    VstEntry entry = VstEntry::kBest;
    // The plug-in gets copies of the inputs (careless ones write over them);
    // false hands it the caller's buffers, which it may then change.
    bool copy_inputs = true;
};

class BlockDriver {
public:
    // Reads the plug-in's channel counts and makes room for pieces of up to
    // frames frames; allocates only when the counts changed or the room is too
    // small. Called between pieces, never inside one. False when memory ran out.
    bool prepare(const AEffect* e, VstInt32 frames);
    // The timed events of a recording of `frames` frames, short and SysEx ones,
    // handed over by run() with the piece that holds their frame (equal frames
    // keep their order; events outside the recording, and SysEx ones not F0..F7
    // or longer than kMaxSysexBytes, are left out). False when memory ran out.
    bool schedule(const VstTimedEvent* events, std::size_t count, VstInt32 frames);
    // Drops the scheduled events not yet handed over.
    void forget_events() {
        scheduled_.clear();
        next_event_ = 0;
    }
    // One piece through the plug-in, its first frame at frame `at` of the
    // recording; piece.frames at most the frames prepared.
    void run(AEffect* e, const VstPiece& piece, long long at = 0);
    // Each piece run from now on moves this record's transport on, after
    // making its time for the plug-in to ask (null: none is made here).
    void follow(VstSettings* settings) { timed_ = settings; }

private:
    VstSettings* timed_ = nullptr;
    std::size_t frames_ = 0, inputs_ = 0, outputs_ = 0;  // as prepared
    bool prepared_ = false;
    std::vector<float> copies_, silence_, spare_;
    std::vector<float*> in_table_, out_table_;
    // Scheduled events in the order they are handed over: each one's frame in
    // the recording and its record among the short or the SysEx ones, which own
    // their bytes; a VstEvents block with room for all of them (the struct
    // declares two pointers).
    struct Scheduled {
        VstInt32 frame;
        bool sysex;
        std::size_t index;
    };
    std::vector<Scheduled> scheduled_;
    std::vector<VstMidiEvent> midi_;
    std::vector<VstMidiSysexEvent> sysex_;
    std::vector<char> sysex_bytes_;
    std::vector<VstIntPtr> event_block_;
    std::size_t next_event_ = 0;
};

// A recording's events, scheduled for as long as its render lasts: one that
// ends early (stopped, failed) leaves none behind for the pull chain, which
// schedules none, to hand on with its next block.
class ScheduledEvents {
public:
    ScheduledEvents(BlockDriver& driver, const VstTimedEvent* events, std::size_t count, VstInt32 frames)
        : driver_(driver), ok_(driver.schedule(events, count, frames)) {}
    ~ScheduledEvents() { driver_.forget_events(); }
    ScheduledEvents(const ScheduledEvents&) = delete;
    ScheduledEvents& operator=(const ScheduledEvents&) = delete;
    // False when memory ran out (nothing is scheduled then).
    explicit operator bool() const { return ok_; }

private:
    BlockDriver& driver_;
    bool ok_;
};

}  // namespace sondrel
