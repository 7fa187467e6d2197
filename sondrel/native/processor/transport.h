// One instance's transport: where the song stands (in frames), its tempo map
// and time signature, and the TimeInfo of each piece, which the driver hands
// the plug-in with the piece and a format passes on in its own form. The
// thread that drives the plug-in moves it piece by piece. Never touches Python.
#pragma once

#include <cstdint>
#include <vector>

#include "native/processor/time_info.h"

namespace sondrel {

// From this frame of the transport on, this tempo (quarter notes a minute).
struct TempoPoint {
    long long frame;
    double bpm;
};

struct TimeSignature {
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
};

// What a transport plays with when nobody said otherwise.
constexpr double kDefaultTempo = 120.0;

// The tempo of a whole recording: its map, its signature, and the frame of the
// transport its first frame is.
struct Tempo {
    std::vector<TempoPoint> map{{0, kDefaultTempo}};
    TimeSignature signature;
    long long start = 0;
};

class Transport {
public:
    // A tempo map (frames ascending; the first tempo also holds before its
    // frame), the signature, and the position; false when memory ran out
    // (nothing changed then). Called between pieces.
    bool set(const std::vector<TempoPoint>& map, TimeSignature signature, long long at);
    // One tempo throughout; allocates nothing.
    void set(double bpm, TimeSignature signature, long long at);
    // Moves to a frame; a plug-in is told of a jump (TimeInfo::jumped).
    void locate(long long at);
    long long position() const { return position_; }

    // The time of a piece of `frames` frames starting at the position,
    // playing; the position moves past it.
    TimeInfo begin_piece(std::int32_t frames, double rate);
    // The time of a stopped transport at the position.
    TimeInfo stop(double rate);

    // Quarter notes from frame 0 to frame `at`, and the tempo there.
    double ppq_at(long long at, double rate) const;
    double tempo_at(long long at) const;

private:
    // A point of the map with the integral of bpm over frames up to its frame.
    struct Segment {
        long long frame;
        double bpm;
        double beat_frames;  // bpm × frames summed from frame 0
    };
    const Segment& segment_at(long long at) const;
    TimeInfo make(double rate, bool playing) const;

    std::vector<Segment> map_;  // empty: the one tempo below
    Segment constant_{0, kDefaultTempo, 0.0};
    TimeSignature signature_;
    long long position_ = 0;
    bool changed_ = true;
};

}  // namespace sondrel
