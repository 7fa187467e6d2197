#include "native/processor/piece_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "native/processor/settings.h"

namespace sondrel {

bool PieceDriver::prepare(ChannelLayout layout, std::int32_t frames) {
    const auto nin = static_cast<std::size_t>(std::max(layout.inputs, 0));
    const auto nout = static_cast<std::size_t>(std::max(layout.outputs, 0));
    const std::size_t room = std::max<std::size_t>(frames > 0 ? static_cast<std::size_t>(frames) : 0, 1);
    if (prepared_ && nin == inputs_ && nout == outputs_ && room <= frames_) return true;
    prepared_ = false;
    try {
        const std::size_t n = std::max(room, frames_);
        // At least two pointers a side, all valid, whatever the plug-in declares.
        in_table_.resize(std::max<std::size_t>(nin, 2));
        out_table_.resize(std::max<std::size_t>(nout, 2));
        copies_.assign(nin * n, 0.0f);
        silence_.assign(n, 0.0f);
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

bool sysex_fits(const TimedEvent& event) {
    return event.size == 0 && event.sysex && event.sysex_size >= 2 && event.sysex_size <= kMaxSysexBytes &&
           event.sysex[0] == 0xF0 && event.sysex[event.sysex_size - 1] == 0xF7;
}

}  // namespace

bool PieceDriver::schedule(const TimedEvent* events, std::size_t count, std::int32_t frames) {
    next_event_ = 0;
    try {
        scheduled_.clear();
        sysex_bytes_.clear();
        std::vector<std::size_t> order;
        std::size_t sysex_total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const TimedEvent& event = events[i];
            if (event.frame < 0 || event.frame >= frames) continue;
            if (event.size == 0) {
                if (!sysex_fits(event)) continue;
                sysex_total += event.sysex_size;
            }
            order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(),
                         [events](std::size_t a, std::size_t b) { return events[a].frame < events[b].frame; });
        // Room for all first: the records point into the bytes.
        scheduled_.reserve(order.size());
        piece_events_.resize(order.size());
        sysex_bytes_.resize(sysex_total);
        std::size_t at = 0;
        for (std::size_t i : order) {
            TimedEvent event = events[i];
            if (event.size == 0) {
                std::memcpy(sysex_bytes_.data() + at, event.sysex, event.sysex_size);
                event.sysex = sysex_bytes_.data() + at;
                at += event.sysex_size;
            } else {
                event.sysex = nullptr;
                event.sysex_size = 0;
            }
            scheduled_.push_back(event);
        }
    } catch (const std::bad_alloc&) {
        scheduled_.clear();
        return false;
    }
    return true;
}

void PieceDriver::run(Processor& processor, const Piece& piece, long long at) {
    if (!prepared_) return;
    const std::size_t n = std::min(static_cast<std::size_t>(std::max<std::int32_t>(piece.frames, 0)), frames_);
    const std::size_t bytes = n * sizeof(float);
    const std::size_t valid = std::min(static_cast<std::size_t>(std::max<std::int32_t>(piece.input_frames, 0)), n) *
                              sizeof(float);
    // Inputs: a copy of each given one, silence past those given (a plug-in
    // may write over its inputs, so the silence is made again each piece it is used).
    bool silence_made = false;
    for (std::size_t i = 0; i < in_table_.size(); ++i) {
        const float* given = i < piece.inputs_given ? piece.inputs[i] : nullptr;
        if (!given || (piece.copy_inputs && i >= inputs_)) {
            if (!silence_made) std::memset(silence_.data(), 0, bytes);
            silence_made = true;
            in_table_[i] = silence_.data();
            continue;
        }
        std::size_t same = 0;
        while (same < i && !(same < piece.inputs_given && piece.inputs[same] == given)) ++same;
        if (same < i && in_table_[same] != silence_.data()) {
            in_table_[i] = in_table_[same];
        } else if (piece.copy_inputs) {
            float* copy = copies_.data() + i * frames_;
            std::memcpy(copy, given, valid);
            std::memset(reinterpret_cast<char*>(copy) + valid, 0, bytes - valid);
            in_table_[i] = copy;
        } else {
            in_table_[i] = given;
        }
    }
    const bool add = piece.mode == Outputs::add;
    const std::size_t wanted = std::min(piece.outputs_given, outputs_);  // the declared ones
    // Outputs written over start silent: a plug-in that leaves some unwritten
    // (or lacks one) must not hand on what memory held.
    if (!add)
        for (std::size_t j = 0; j < piece.outputs_given; ++j)
            if (piece.outputs[j]) std::memset(piece.outputs[j], 0, bytes);
    // Straight into the caller's outputs, but for a result that is added.
    for (std::size_t j = 0; j < out_table_.size(); ++j) {
        float* theirs = j < wanted ? piece.outputs[j] : nullptr;
        out_table_[j] = theirs && !add ? theirs : spare_.data() + j * frames_;
    }
    ProcessCall call;
    call.inputs = in_table_.data();
    call.outputs = out_table_.data();
    call.frames = static_cast<std::int32_t>(n);
    // The time of this piece, which the plug-in may ask from its events on.
    TimeInfo time;
    if (timed_) {
        time = timed_->transport.begin_piece(call.frames, timed_->rate());
        call.time = &time;
    }
    const long long end = at + static_cast<long long>(n);
    std::size_t count = 0;
    for (; next_event_ < scheduled_.size() && scheduled_[next_event_].frame < end; ++next_event_) {
        TimedEvent& e = piece_events_[count++];
        e = scheduled_[next_event_];
        e.frame = static_cast<std::int32_t>(std::max(e.frame - at, 0LL));
    }
    call.events = EventSpan{piece_events_.data(), count};
    processor.process(call);
    if (!add) return;
    for (std::size_t j = 0; j < wanted; ++j) {
        float* theirs = piece.outputs[j];
        if (!theirs) continue;
        const float* mine = out_table_[j];
        for (std::size_t i = 0; i < n; ++i) theirs[i] += mine[i];
    }
}

}  // namespace sondrel
