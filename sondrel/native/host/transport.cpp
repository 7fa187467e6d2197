/*
 * Turns a frame position, a tempo map and a signature into the musical time a plug-in is answered
 * with. Setting or locating changes only that state; make() then fills the spare one of two slots
 * and publishes its index, which now() reads. begin_piece() does this before it moves the position
 * on, so it has to run once for each piece, in order.
 */
#include "native/host/transport.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace sondrel {

VstTransport::VstTransport() { make(0.0, false); }

bool VstTransport::set(const std::vector<VstTempoPoint>& map, VstTimeSignature signature, long long at) {
    const std::size_t count = map.size();
    if (count == 0) return false;
    std::vector<Segment> segments;
    try {
        segments.reserve(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The first tempo reaches back to frame 0; the integral runs from there.
    double beat_frames = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const long long frame = i == 0 ? 0 : map[i].frame;
        // Summing bpm times frames keeps the rate out until ppq_at() divides by 60 x rate: 120 bpm
        // up to frame 48000 gives 5,760,000, which at 48000 Hz is 2 quarter notes.
        if (i > 0) beat_frames += static_cast<double>(frame - segments.back().frame) * segments.back().bpm;
        segments.push_back({frame, map[i].bpm, beat_frames});
    }
    // Swapped in only once complete, so running out of memory above leaves the old map in force.
    map_.swap(segments);
    signature_ = signature;
    locate(at);
    // locate() returns early at an unchanged position, so a new tempo raises the flag itself.
    changed_ = true;
    return true;
}

void VstTransport::set(double bpm, VstTimeSignature signature, long long at) {
    map_.clear();
    constant_ = {0, bpm, 0.0};
    signature_ = signature;
    locate(at);
    changed_ = true;
}

void VstTransport::locate(long long at) {
    if (at == position_) return;
    position_ = at;
    changed_ = true;
}

const VstTransport::Segment& VstTransport::segment_at(long long at) const {
    if (map_.empty()) return constant_;
    // The last point at or before the frame.
    auto after = std::upper_bound(map_.begin(), map_.end(), at,
                                  [](long long frame, const Segment& s) { return frame < s.frame; });
    return after == map_.begin() ? map_.front() : *(after - 1);
}

double VstTransport::ppq_at(long long at, double rate) const {
    if (!(rate > 0.0)) return 0.0;
    const Segment& s = segment_at(at);
    return (s.beat_frames + static_cast<double>(at - s.frame) * s.bpm) / (60.0 * rate);
}

double VstTransport::tempo_at(long long at) const { return segment_at(at).bpm; }

void VstTransport::make(double rate, bool playing) {
    const int next = 1 - current_.load(std::memory_order_relaxed);
    VstTimeInfo& t = answers_[next];
    t = VstTimeInfo{};
    t.samplePos = static_cast<double>(position_);
    t.sampleRate = rate;
    t.nanoSeconds = rate > 0.0 ? t.samplePos / rate * 1e9 : 0.0;
    t.ppqPos = ppq_at(position_, rate);
    t.tempo = tempo_at(position_);
    // A bar holds numerator notes of 1/denominator, each 4/denominator quarter notes.
    const double bar = 4.0 * signature_.numerator / signature_.denominator;
    // In 6/8 a bar is 3 quarter notes, so position 7.5 gives floor(2.5) x 3 = 6.
    t.barStartPos = std::floor(t.ppqPos / bar) * bar;
    t.timeSigNumerator = signature_.numerator;
    t.timeSigDenominator = signature_.denominator;
    t.flags = kVstNanosValid | kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstTimeSigValid |
              (playing ? kVstTransportPlaying : 0) | (changed_ ? kVstTransportChanged : 0);
    current_.store(next, std::memory_order_release);
}

void VstTransport::begin_piece(VstInt32 frames, double rate) {
    make(rate, true);
    // Cleared only after make() has reported it; the advance below does not raise it, so a piece
    // that carries straight on shows no jump.
    changed_ = false;
    position_ += std::max<VstInt32>(frames, 0);
}

void VstTransport::stop(double rate) {
    // Stays raised, so the first piece after a stop reports a change too.
    changed_ = true;
    make(rate, false);
}

void VstTransport::publish(const VstTimeInfo& given) {
    const int next = 1 - current_.load(std::memory_order_relaxed);
    answers_[next] = given;
    current_.store(next, std::memory_order_release);
}

}  // namespace sondrel
