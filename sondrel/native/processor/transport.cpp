/*
 * Keeps musical time as segments, each carrying the integral of bpm over frames up to its start,
 * so a lookup costs one search and one multiplication. Both forms of set, and locate, mark the
 * transport as changed; begin_piece reports that mark, clears it and then advances, so one piece
 * carries the jump. Nothing here locks, so calls must not overlap.
 */
#include "native/processor/transport.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace sondrel {

bool Transport::set(const std::vector<TempoPoint>& map, TimeSignature signature, long long at) {
    const std::size_t count = map.size();
    if (count == 0) return false;
    std::vector<Segment> segments;
    try {
        // The one allocation: the pushes below stay within it, so on failure the old map still
        // stands.
        segments.reserve(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The first tempo reaches back to frame 0; the integral runs from there.
    double beat_frames = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const long long frame = i == 0 ? 0 : map[i].frame;
        // With 120 bpm from 0 and 60 from 48000, the second segment gets 5760000, which ppq_at
        // divides by 60 * 48000 to give 2 quarter notes.
        if (i > 0) beat_frames += static_cast<double>(frame - segments.back().frame) * segments.back().bpm;
        segments.push_back({frame, map[i].bpm, beat_frames});
    }
    map_.swap(segments);
    signature_ = signature;
    locate(at);
    // Set even where locate returned early, since the tempo may differ at the same frame.
    changed_ = true;
    return true;
}

void Transport::set(double bpm, TimeSignature signature, long long at) {
    map_.clear();
    constant_ = {0, bpm, 0.0};
    signature_ = signature;
    locate(at);
    changed_ = true;
}

void Transport::locate(long long at) {
    if (at == position_) return;
    position_ = at;
    changed_ = true;
}

const Transport::Segment& Transport::segment_at(long long at) const {
    if (map_.empty()) return constant_;
    // The last point at or before the frame.
    auto after = std::upper_bound(map_.begin(), map_.end(), at,
                                  [](long long frame, const Segment& s) { return frame < s.frame; });
    return after == map_.begin() ? map_.front() : *(after - 1);
}

double Transport::ppq_at(long long at, double rate) const {
    if (!(rate > 0.0)) return 0.0;
    const Segment& s = segment_at(at);
    return (s.beat_frames + static_cast<double>(at - s.frame) * s.bpm) / (60.0 * rate);
}

double Transport::tempo_at(long long at) const { return segment_at(at).bpm; }

TimeInfo Transport::make(double rate, bool playing) const {
    TimeInfo t;
    t.rate = rate;
    t.frame = position_;
    t.ppq = ppq_at(position_, rate);
    t.bpm = tempo_at(position_);
    // A bar holds numerator notes of 1/denominator, each 4/denominator quarter notes.
    const double bar = 4.0 * signature_.numerator / signature_.denominator;
    // In 7/8 a bar is 3.5 quarter notes, so ppq 8 gives floor(2.29) * 3.5 = 7.
    t.bar_ppq = std::floor(t.ppq / bar) * bar;
    t.numerator = signature_.numerator;
    t.denominator = signature_.denominator;
    t.playing = playing;
    t.jumped = changed_;
    return t;
}

TimeInfo Transport::begin_piece(std::int32_t frames, double rate) {
    const TimeInfo t = make(rate, true);
    changed_ = false;
    position_ += std::max<std::int32_t>(frames, 0);
    return t;
}

TimeInfo Transport::stop(double rate) {
    // Marked before make, which leaves it set: the stop and the next piece both report a jump.
    changed_ = true;
    return make(rate, false);
}

}  // namespace sondrel
