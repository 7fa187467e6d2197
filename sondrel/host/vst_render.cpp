#include "host/vst_render.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace sondrel {
namespace {

// A VstEvents block with room for `capacity` event pointers (the struct declares two).
class EventBlock {
public:
    void reserve(std::size_t capacity) {
        const std::size_t bytes = sizeof(VstEvents) + std::max<std::size_t>(capacity, 2) * sizeof(VstEvent*);
        words_.assign((bytes + sizeof(VstIntPtr) - 1) / sizeof(VstIntPtr), 0);
    }
    VstEvents* events() { return reinterpret_cast<VstEvents*>(words_.data()); }

private:
    std::vector<VstIntPtr> words_;  // pointer-aligned storage
};

}  // namespace

RenderResult vst_render(VstInstance& instance, const float* const * inputs, VstInt32 channels,
                        float* const * outputs, VstInt32 frames, const VstTimedEvent* events, std::size_t count) {
    AEffect* e = instance.effect();
    if (!e || !vst_drivable(e)) return RenderResult::not_drivable;
    if (frames <= 0) return RenderResult::ok;
    instance.ensure_told(frames);
    const VstInt32 piece = std::max<VstInt32>(instance.told_blocksize(), 1);
    const auto nin = static_cast<std::size_t>(vst_channels(e->numInputs));
    const auto nout = static_cast<std::size_t>(vst_channels(e->numOutputs));
    const std::size_t span = static_cast<std::size_t>(std::min(piece, frames));

    // Everything is had before the first call, so nothing is allocated between them.
    // cppcheck-suppress variableScope ; the pointers in out_ptrs lead into spare for the whole render
    std::vector<float> copies, silence, spare;
    std::vector<float*> in_ptrs, out_ptrs;
    std::vector<VstMidiEvent> midi;
    EventBlock block;
    try {
        // The plug-in gets copies of the inputs: careless ones write over them.
        copies.resize(nin * span);
        // Pointers past the declared counts (at least two a side) lead to scratch.
        silence.resize(span);
        spare.resize(span);
        in_ptrs.resize(std::max<std::size_t>(nin, 2), silence.data());
        out_ptrs.resize(std::max<std::size_t>(nout, 2), spare.data());
        for (std::size_t c = 0; c < nin; ++c) in_ptrs[c] = copies.data() + c * span;
        for (std::size_t i = 0; i < count; ++i)
            if (events[i].frame >= 0 && events[i].frame < frames) {
                VstMidiEvent m;
                std::memset(&m, 0, sizeof m);
                m.type = kVstMidiType;
                m.byteSize = sizeof(VstMidiEvent);
                m.deltaFrames = events[i].frame;  // the recording's frame until placed in its piece
                for (unsigned k = 0; k < events[i].size && k < 3; ++k)
                    m.midiData[k] = static_cast<char>(events[i].data[k]);
                midi.push_back(m);
            }
        std::stable_sort(midi.begin(), midi.end(), [](const VstMidiEvent& a, const VstMidiEvent& b) {
            return a.deltaFrames < b.deltaFrames;
        });
        // Room for the most events any one piece holds.
        std::size_t most = 0;
        for (std::size_t i = 0, j = 0; i < midi.size(); i = j) {
            const long long end = static_cast<long long>(midi[i].deltaFrames / piece + 1) * piece;
            while (j < midi.size() && midi[j].deltaFrames < end) ++j;
            most = std::max(most, j - i);
        }
        block.reserve(most);
    } catch (const std::bad_alloc&) {
        return RenderResult::no_memory;
    }

    // processReplacing where the plug-in can, else process into outputs zeroed first.
    const bool replacing = vst_replaces(e);
    std::size_t next = 0;
    // The caller's floating-point mode is back once the render returns.
    const CallerFpEnv keep;
    // Counted wide: the last piece may end near the largest frame count.
    for (long long at = 0; at < frames; at += piece) {
        const VstInt32 done = static_cast<VstInt32>(at);
        const VstInt32 n = std::min(piece, frames - done);
        const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
        for (std::size_t c = 0; c < nin; ++c) {
            if (c < static_cast<std::size_t>(channels))
                std::memcpy(in_ptrs[c], inputs[c] + done, bytes);
            else
                std::memset(in_ptrs[c], 0, bytes);
        }
        std::memset(silence.data(), 0, bytes);
        for (std::size_t c = 0; c < nout; ++c) out_ptrs[c] = outputs[c] + done;
        std::size_t first = next;
        while (next < midi.size() && midi[next].deltaFrames - done < n) {
            midi[next].deltaFrames -= done;
            ++next;
        }
        if (next > first) {
            VstEvents* list = block.events();
            list->numEvents = static_cast<VstInt32>(next - first);
            VstEvent** slots = list->events;  // past the declared two: the block has room
            for (std::size_t k = first; k < next; ++k) slots[k - first] = reinterpret_cast<VstEvent*>(&midi[k]);
            e->dispatcher(e, effProcessEvents, 0, 0, list, 0.0f);
        }
        if (replacing) {
            e->processReplacing(e, in_ptrs.data(), out_ptrs.data(), n);
        } else {
            for (std::size_t c = 0; c < nout; ++c) std::memset(out_ptrs[c], 0, bytes);
            e->process(e, in_ptrs.data(), out_ptrs.data(), n);
        }
        // Notes sent before this call are consumed by it.
        instance.release_events();
    }
    return RenderResult::ok;
}

}  // namespace sondrel
