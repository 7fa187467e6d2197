// The record a VST 2 plug-in is loaded with: its instance's settings, and the
// VstTimeInfo it is answered with when it asks audioMasterGetTime. The answer
// is made from a piece's TimeInfo before the piece, so the host callback only
// hands out a pointer (no allocation, no lock, from any thread).
#pragma once

#include <atomic>

#include "native/processor/settings.h"
#include "vst/vst2.h"

namespace sondrel {

// The VST 2 form of a piece's time, written over *out (inline: a piece makes one).
inline void vst_time_info(const TimeInfo& time, VstTimeInfo* out) {
    VstTimeInfo& t = *out;
    t = VstTimeInfo{};
    t.samplePos = static_cast<double>(time.frame);
    t.sampleRate = time.rate;
    t.nanoSeconds = time.rate > 0.0 ? t.samplePos / time.rate * 1e9 : 0.0;
    t.ppqPos = time.ppq;
    t.tempo = time.bpm;
    t.barStartPos = time.bar_ppq;
    t.timeSigNumerator = time.numerator;
    t.timeSigDenominator = time.denominator;
    t.flags = kVstNanosValid | kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstTimeSigValid |
              (time.playing ? kVstTransportPlaying : 0) | (time.jumped ? kVstTransportChanged : 0);
}

class VstTime {
public:
    VstTime() { publish(TimeInfo{0.0}); }
    VstTime(const VstTime&) = delete;
    VstTime& operator=(const VstTime&) = delete;
    // Answers with this from now on (made in place: a piece makes one).
    void publish(const TimeInfo& time) {
        const int next = 1 - current_.load(std::memory_order_relaxed);
        vst_time_info(time, &answers_[next]);
        current_.store(next, std::memory_order_release);
    }
    // The same in VST 2's form (a host process answering as its parent does).
    void publish(const VstTimeInfo& given) {
        const int next = 1 - current_.load(std::memory_order_relaxed);
        answers_[next] = given;
        current_.store(next, std::memory_order_release);
    }
    // The answer for the piece being processed, valid at least until the one
    // after the next piece is published.
    const VstTimeInfo* now() const { return &answers_[current_.load(std::memory_order_acquire)]; }

private:
    // Two answers: a plug-in reading the last one while the next is made reads it whole.
    VstTimeInfo answers_[2] = {};
    std::atomic<int> current_{0};
};

struct VstSettings : Settings {
    VstTime time;
};

}  // namespace sondrel
