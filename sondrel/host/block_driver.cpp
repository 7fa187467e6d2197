#include "host/block_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/vst_host.h"

namespace sondrel {

bool BlockDriver::prepare(const AEffect* e, VstInt32 frames) {
    const auto nin = static_cast<std::size_t>(vst_channels(e->numInputs));
    const auto nout = static_cast<std::size_t>(vst_channels(e->numOutputs));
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

bool BlockDriver::schedule(const VstTimedEvent* events, std::size_t count, VstInt32 frames) {
    next_event_ = 0;
    try {
        event_frames_.clear();
        midi_.clear();
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < count; ++i)
            if (events[i].frame >= 0 && events[i].frame < frames) order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [events](std::size_t a, std::size_t b) { return events[a].frame < events[b].frame; });
        for (std::size_t i : order) {
            VstMidiEvent m;
            std::memset(&m, 0, sizeof m);
            m.type = kVstMidiType;
            m.byteSize = sizeof(VstMidiEvent);
            for (unsigned k = 0; k < events[i].size && k < 3; ++k)
                m.midiData[k] = static_cast<char>(events[i].data[k]);
            midi_.push_back(m);
            event_frames_.push_back(events[i].frame);
        }
        const std::size_t bytes = sizeof(VstEvents) + std::max<std::size_t>(midi_.size(), 2) * sizeof(VstEvent*);
        event_block_.assign((bytes + sizeof(VstIntPtr) - 1) / sizeof(VstIntPtr), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void BlockDriver::run(AEffect* e, const VstPiece& piece, long long at) {
    if (!prepared_) return;
    const std::size_t n = std::min(static_cast<std::size_t>(std::max<VstInt32>(piece.frames, 0)), frames_);
    const std::size_t bytes = n * sizeof(float);
    const std::size_t valid = std::min(static_cast<std::size_t>(std::max<VstInt32>(piece.input_frames, 0)), n) *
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
            in_table_[i] = copies_.data() + i * frames_;
            std::memcpy(in_table_[i], given, valid);
            std::memset(reinterpret_cast<char*>(in_table_[i]) + valid, 0, bytes - valid);
        } else {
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
        out_table_[j] = theirs && !(replacing && add) ? theirs : mine;
        // The accumulating entry adds into spare outputs too: they start silent.
        if (!replacing && out_table_[j] == mine) std::memset(mine, 0, bytes);
    }
    if (next_event_ < midi_.size() && event_frames_[next_event_] < at + static_cast<long long>(n)) {
        auto* list = reinterpret_cast<VstEvents*>(event_block_.data());
        VstEvent** slots = list->events;  // past the declared two: the block has room
        VstInt32 count = 0;
        for (; next_event_ < midi_.size() && event_frames_[next_event_] < at + static_cast<long long>(n);
             ++next_event_) {
            midi_[next_event_].deltaFrames = static_cast<VstInt32>(std::max(event_frames_[next_event_] - at, 0LL));
            slots[count++] = reinterpret_cast<VstEvent*>(&midi_[next_event_]);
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
