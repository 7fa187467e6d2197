/*
 * Puts together one call of a VST2 plug-in's processing from buffers it owns, with the MIDI due in
 * that piece handed over first. prepare() must have succeeded before run() does anything, and it
 * sizes the rows that run() addresses by channel times frames_. schedule() copies a recording's
 * events into sorted records, and next_event_ walks through them as successive run() calls
 * advance, so pieces have to come in rising order of frame. run() builds the pointer tables,
 * clears what must start silent, sends the events, calls the entry and, if need be, adds the
 * result to the caller's outputs.
 */
#include "native/host/block_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "native/host/vst_calls.h"
#include "native/host/vst_settings.h"

namespace sondrel {

bool BlockDriver::prepare(const AEffect* e, VstInt32 frames) {
    const auto nin = static_cast<std::size_t>(vst_channels(e->numInputs));
    const auto nout = static_cast<std::size_t>(vst_channels(e->numOutputs));
    // At least one frame of room, so a request for zero or fewer still gives every table slot real
    // memory.
    const std::size_t room = std::max<std::size_t>(frames > 0 ? static_cast<std::size_t>(frames) : 0, 1);
    if (prepared_ && nin == inputs_ && nout == outputs_ && room <= frames_) return true;
    // Cleared until every buffer has its new size: if an allocation throws, run() does nothing and
    // the next prepare() starts over.
    prepared_ = false;
    try {
        // Room never shrinks: with 512 frames held and 64 asked for under new channel counts, the
        // buffers are made for 512 again.
        const std::size_t n = std::max(room, frames_);
        // At least two pointers a side, all valid, whatever the plug-in declares.
        in_table_.resize(std::max<std::size_t>(nin, 2));
        out_table_.resize(std::max<std::size_t>(nout, 2));
        copies_.assign(nin * n, 0.0f);
        silence_.assign(n, 0.0f);
        // Counted by table slots, not declared outputs, so the padded slots of a mono or
        // output-less plug-in have a row too.
        spare_.assign(out_table_.size() * n, 0.0f);
        frames_ = n;
    } catch (const std::bad_alloc&) {
        return false;
    }
    inputs_ = nin;
    outputs_ = nout;
    prepared_ = true;
    return true;
}

namespace {

// The size check comes before the look at the last byte, which keeps the index sysex_size - 1 in
// range.
bool sysex_fits(const VstTimedEvent& event) {
    return event.size == 0 && event.sysex && event.sysex_size >= 2 && event.sysex_size <= kMaxSysexBytes &&
           event.sysex[0] == 0xF0 && event.sysex[event.sysex_size - 1] == 0xF7;
}

}  // namespace

// Works in two passes: the first filters the events and counts SysEx messages and bytes, the
// second fills storage already at its final size. Indices are sorted, not events, so the caller's
// array stays as it is.
bool BlockDriver::schedule(const VstTimedEvent* events, std::size_t count, VstInt32 frames) {
    next_event_ = 0;
    try {
        scheduled_.clear();
        midi_.clear();
        sysex_.clear();
        sysex_bytes_.clear();
        std::vector<std::size_t> order;
        std::size_t sysex_count = 0, sysex_total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const VstTimedEvent& event = events[i];
            if (event.frame < 0 || event.frame >= frames) continue;
            if (event.size == 0) {
                if (!sysex_fits(event)) continue;
                ++sysex_count;
                sysex_total += event.sysex_size;
            }
            order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(),
                         [events](std::size_t a, std::size_t b) { return events[a].frame < events[b].frame; });
        // Room for all first: the records point into the bytes.
        scheduled_.reserve(order.size());
        midi_.reserve(order.size() - sysex_count);
        sysex_.reserve(sysex_count);
        sysex_bytes_.resize(sysex_total);
        std::size_t at = 0;
        for (std::size_t i : order) {
            const VstTimedEvent& event = events[i];
            if (event.size == 0) {
                VstMidiSysexEvent x;
                std::memset(&x, 0, sizeof x);
                x.type = kVstSysExType;
                x.byteSize = sizeof(VstMidiSysexEvent);
                x.dumpBytes = static_cast<VstInt32>(event.sysex_size);
                // Messages lie end to end: after one of 6 bytes, the next starts at offset 6.
                // Resizing sysex_bytes_ after this would leave these pointers dangling.
                x.sysexDump = sysex_bytes_.data() + at;
                std::memcpy(x.sysexDump, event.sysex, event.sysex_size);
                at += event.sysex_size;
                scheduled_.push_back({event.frame, true, sysex_.size()});
                sysex_.push_back(x);
                continue;
            }
            VstMidiEvent m;
            std::memset(&m, 0, sizeof m);
            m.type = kVstMidiType;
            m.byteSize = sizeof(VstMidiEvent);
            for (unsigned k = 0; k < event.size && k < 3; ++k) m.midiData[k] = static_cast<char>(event.data[k]);
            scheduled_.push_back({event.frame, false, midi_.size()});
            midi_.push_back(m);
        }
        // One pointer for each event on top of the struct itself, enough even if a single piece
        // takes them all. The storage is whole VstIntPtr words, which keeps the block aligned for
        // pointers; the byte count is rounded up to fit.
        const std::size_t bytes = sizeof(VstEvents) +
                                  std::max<std::size_t>(scheduled_.size(), 2) * sizeof(VstEvent*);
        event_block_.assign((bytes + sizeof(VstIntPtr) - 1) / sizeof(VstIntPtr), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void BlockDriver::run(AEffect* e, const VstPiece& piece, long long at) {
    if (!prepared_) return;
    // A piece longer than the room is cut to it: 600 frames after preparing 512 runs 512.
    const std::size_t n = std::min(static_cast<std::size_t>(std::max<VstInt32>(piece.frames, 0)), frames_);
    const std::size_t bytes = n * sizeof(float);
    const std::size_t valid = std::min(static_cast<std::size_t>(std::max<VstInt32>(piece.input_frames, 0)), n) *
                              sizeof(float);
    // Inputs: a copy of each given one, silence past those given (a plug-in
    // may write over its inputs, so the silence is made again each piece it is used).
    bool silence_made = false;
    for (std::size_t i = 0; i < in_table_.size(); ++i) {
        const float* given = i < piece.inputs_given ? piece.inputs[i] : nullptr;
        // copies_ has rows for the declared inputs only, so a second channel given to a mono
        // plug-in becomes silence here.
        if (!given || (piece.copy_inputs && i >= inputs_)) {
            if (!silence_made) std::memset(silence_.data(), 0, bytes);
            silence_made = true;
            in_table_[i] = silence_.data();
            continue;
        }
        // Looks for an earlier input with the same caller buffer. Given {L, L}, slot 1 takes slot
        // 0's pointer and L is copied once.
        std::size_t same = 0;
        while (same < i && !(same < piece.inputs_given && piece.inputs[same] == given)) ++same;
        if (same < i && in_table_[same] != silence_.data()) {
            in_table_[i] = in_table_[same];
        } else if (piece.copy_inputs) {
            in_table_[i] = copies_.data() + i * frames_;
            std::memcpy(in_table_[i], given, valid);
            // With 256 frames and 100 given, the last 156 are zeroed.
            std::memset(reinterpret_cast<char*>(in_table_[i]) + valid, 0, bytes - valid);
        } else {
            // No padding happens here: the caller's buffer must hold the whole piece, whatever
            // input_frames says.
            in_table_[i] = const_cast<float*>(given);
        }
    }
    const bool replacing = piece.entry == VstEntry::kBest ? vst_replaces(e) : piece.entry == VstEntry::kReplacing;
    const bool add = piece.mode == VstOutputs::kAdd;
    const std::size_t wanted = std::min(piece.outputs_given, outputs_);  // the declared ones
    // Outputs written over start silent: a plug-in that adds, or one that leaves
    // some unwritten (or lacks one), must not hand on what memory held.
    if (!add)
        for (std::size_t j = 0; j < piece.outputs_given; ++j)
            if (piece.outputs[j]) std::memset(piece.outputs[j], 0, bytes);
    // Straight into the caller's outputs, but for a replacing call whose result is added.
    for (std::size_t j = 0; j < out_table_.size(); ++j) {
        float* mine = spare_.data() + j * frames_;
        float* theirs = j < wanted ? piece.outputs[j] : nullptr;
        // Unwanted or null outputs land in a spare row. An accumulating call that adds goes
        // straight into the caller's buffer, as the plug-in does the adding.
        out_table_[j] = theirs && !(replacing && add) ? theirs : mine;
        // The accumulating entry adds into spare outputs too: they start silent.
        if (!replacing && out_table_[j] == mine) std::memset(mine, 0, bytes);
    }
    // The time of this piece, which the plug-in may ask from its events on.
    if (timed_) timed_->transport.begin_piece(static_cast<VstInt32>(n), timed_->rate());
    const long long end = at + static_cast<long long>(n);
    if (next_event_ < scheduled_.size() && scheduled_[next_event_].frame < end) {
        auto* list = reinterpret_cast<VstEvents*>(event_block_.data());
        VstEvent** slots = list->events;  // past the declared two: the block has room
        VstInt32 count = 0;
        for (; next_event_ < scheduled_.size() && scheduled_[next_event_].frame < end; ++next_event_) {
            const Scheduled& s = scheduled_[next_event_];
            // Offsets count from the piece's start: at 512, an event at frame 600 gets 88. One
            // whose frame has already passed gets 0.
            const auto delta = static_cast<VstInt32>(std::max(s.frame - at, 0LL));
            if (s.sysex) {
                sysex_[s.index].deltaFrames = delta;
                slots[count++] = reinterpret_cast<VstEvent*>(&sysex_[s.index]);
            } else {
                midi_[s.index].deltaFrames = delta;
                slots[count++] = reinterpret_cast<VstEvent*>(&midi_[s.index]);
            }
        }
        list->numEvents = count;
        vst_dispatch(e, effProcessEvents, 0, 0, list);
    }
    AEffectProcessProc entry = replacing ? e->processReplacing : e->process;
    if (entry) {
        const CallerFpEnv keep;  // the caller's floating-point mode, whatever the plug-in sets
        entry(e, in_table_.data(), out_table_.data(), static_cast<VstInt32>(n));
    }
    if (!(replacing && add)) return;
    for (std::size_t j = 0; j < wanted; ++j) {
        float* theirs = piece.outputs[j];
        if (!theirs) continue;
        const float* mine = out_table_[j];
        for (std::size_t i = 0; i < n; ++i) theirs[i] += mine[i];
    }
}

}  // namespace sondrel
