// A recording as its caller holds it: channels of samples of one type, each
// sample at its own byte offset (any layout: contiguous, strided, reversed, a
// broadcast view of one value), read as float32 a stretch at a time. Nothing is
// copied until a stretch is asked for, and a stretch already float32 and
// contiguous is handed out where it lies. Never touches Python.
#pragma once

#include <cstddef>

namespace sondrel {

enum class SampleType : unsigned char {
    f16,
    f32,
    f64,
    f_long,  // floats, as they are
    i8,
    i16,
    i32,
    i64,  // signed integers: full scale 2^(bits-1) maps to 1
    u8,
    u16,
    u32,
    u64,  // unsigned ones, their zero half-way up
};

// The type of buffer-protocol format code `code` with items of `size` bytes
// (false for what is no real float or integer).
bool sample_type(char code, std::size_t size, SampleType* out);

struct SampleFrames {
    const char* data = nullptr;
    // Bytes from one channel's sample to the next channel's, and from one frame to the next.
    std::ptrdiff_t channel_step = 0, frame_step = 0;
    int channels = 0;
    long long frames = 0;
    SampleType type = SampleType::f32;
    bool swapped = false;  // the bytes of each sample in the other order than this machine's

    // Frames [from, from + n) of channel c as float32: a pointer into data when
    // they lie there so, else into scratch (room for n), filled.
    const float* read(int c, long long from, std::size_t n, float* scratch) const;
    // Whether read() ever needs its scratch.
    bool converts() const;
};

}  // namespace sondrel
