// The piece driver: the one place where a call of a plug-in's processing is
// put together, for the pull chain, whole recordings and the isolated host
// program, whatever the plug-in's format. It keeps the pointer tables, private
// copies of the inputs, a silent channel and spare outputs, sized for the
// channel layout the processor had when the driver was prepared, hands each
// piece its timed MIDI events and its time, and adds the output to what the
// caller's buffers hold when asked. Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/processor/processor.h"

namespace sondrel {

struct Settings;  // native/processor/settings.h

// How a piece treats what the caller's outputs hold.
enum class Outputs {
    add,      // the plug-in's output is added to it
    replace,  // it is written over
};

// What one piece reads and writes.
struct Piece {
    // inputs[0..inputs_given) feed the plug-in's first inputs, input_frames
    // values each (the rest of the piece is silence); further inputs are silent.
    // One buffer given for several inputs reaches them as one buffer.
    const float* const * inputs = nullptr;
    std::size_t inputs_given = 0;
    std::int32_t input_frames = 0;
    // outputs[0..outputs_given), frames values each; a null one is not wanted.
    float* const * outputs = nullptr;
    std::size_t outputs_given = 0;
    std::int32_t frames = 0;
    Outputs mode = Outputs::replace;
    // The plug-in gets copies of the inputs (careless ones write over them);
    // false hands it the caller's buffers, which it may then change.
    bool copy_inputs = true;
};

class PieceDriver {
public:
    // Makes room for pieces of up to frames frames through a processor of this
    // layout; allocates only when the layout changed or the room is too small.
    // Called between pieces, never inside one. False when memory ran out.
    bool prepare(ChannelLayout layout, std::int32_t frames);
    // The timed events of a recording of `frames` frames, short and SysEx ones,
    // handed over by run() with the piece that holds their frame (equal frames
    // keep their order; events outside the recording, and SysEx ones not F0..F7
    // or longer than kMaxSysexBytes, are left out). False when memory ran out.
    bool schedule(const TimedEvent* events, std::size_t count, std::int32_t frames);
    // How many are scheduled: no piece gets more.
    std::size_t scheduled() const { return scheduled_.size(); }
    // Drops the scheduled events not yet handed over.
    void forget_events() {
        scheduled_.clear();
        next_event_ = 0;
    }
    // One piece through the processor, its first frame at frame `at` of the
    // recording; piece.frames at most the frames prepared.
    void run(Processor& processor, const Piece& piece, long long at = 0);
    // Each piece run from now on moves this record's transport on, and is
    // handed the time it makes (null: none is made here).
    void follow(Settings* settings) { timed_ = settings; }

private:
    Settings* timed_ = nullptr;
    std::size_t frames_ = 0, inputs_ = 0, outputs_ = 0;  // as prepared
    bool prepared_ = false;
    std::vector<float> copies_, silence_, spare_;
    std::vector<const float*> in_table_;
    std::vector<float*> out_table_;
    // Scheduled events in the order they are handed over, frames of the
    // recording, SysEx bytes their own; and room for a piece's, frames of the piece.
    std::vector<TimedEvent> scheduled_, piece_events_;
    std::vector<unsigned char> sysex_bytes_;
    std::size_t next_event_ = 0;
};

// A recording's events, scheduled for as long as its render lasts: one that
// ends early (stopped, failed) leaves none behind for the pull chain, which
// schedules none, to hand on with its next block. The processor is given room
// for as many as one piece may hold.
class ScheduledEvents {
public:
    ScheduledEvents(PieceDriver& driver, Processor& processor, const TimedEvent* events, std::size_t count,
                    std::int32_t frames)
        : driver_(driver),
          ok_(driver.schedule(events, count, frames) && processor.prepare_events(driver.scheduled())) {}
    ~ScheduledEvents() { driver_.forget_events(); }
    ScheduledEvents(const ScheduledEvents&) = delete;
    ScheduledEvents& operator=(const ScheduledEvents&) = delete;
    // False when memory ran out (nothing is handed over then).
    explicit operator bool() const { return ok_; }

private:
    PieceDriver& driver_;
    bool ok_;
};

}  // namespace sondrel
