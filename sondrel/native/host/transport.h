// One instance's transport: where the song stands (in frames), its tempo map
// and time signature, whether it plays; and the VstTimeInfo a plug-in asking
// audioMasterGetTime is answered with. The thread that drives the plug-in
// moves it piece by piece; the answer is made before each piece, so the host
// callback only hands out a pointer (no allocation, no lock, from any thread).
// Never touches Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "vst/vst2.h"

namespace sondrel {

// From this frame of the transport on, this tempo (quarter notes a minute).
struct VstTempoPoint {
    long long frame;
    double bpm;
};

struct VstTimeSignature {
    VstInt32 numerator = 4;
    VstInt32 denominator = 4;
};

// What a transport plays with when nobody said otherwise.
constexpr double kDefaultTempo = 120.0;

// The tempo of a whole recording: its map, its signature, and the frame of the
// transport its first frame is.
struct VstTempo {
    std::vector<VstTempoPoint> map{{0, kDefaultTempo}};
    VstTimeSignature signature;
    long long start = 0;
};

class VstTransport {
public:
    VstTransport();

    // A tempo map (frames ascending; the first tempo also holds before its
    // frame), the signature, and the position; false when memory ran out
    // (nothing changed then). Called between pieces.
    bool set(const std::vector<VstTempoPoint>& map, VstTimeSignature signature, long long at);
    // One tempo throughout; allocates nothing.
    void set(double bpm, VstTimeSignature signature, long long at);
    // Moves to a frame; a plug-in is told of a jump (kVstTransportChanged).
    void locate(long long at);
    long long position() const { return position_; }

    // Makes the answer for a piece of `frames` frames starting at the
    // position, playing, and moves the position past it.
    void begin_piece(VstInt32 frames, double rate);
    // Makes the answer of a stopped transport at the position.
    void stop(double rate);
    // Answers with this from now on (a host process answering as its parent does).
    void publish(const VstTimeInfo& given);
    // The answer for the piece being processed, valid at least until the one
    // after the next piece is made.
    const VstTimeInfo* now() const { return &answers_[current_.load(std::memory_order_acquire)]; }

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
    void make(double rate, bool playing);

    std::vector<Segment> map_;  // empty: the one tempo below
    Segment constant_{0, kDefaultTempo, 0.0};
    VstTimeSignature signature_;
    long long position_ = 0;
    bool changed_ = true;
    // Two answers: a plug-in reading the last one while the next is made reads it whole.
    VstTimeInfo answers_[2] = {};
    std::atomic<int> current_{0};
};

}  // namespace sondrel
