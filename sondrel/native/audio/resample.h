// Resampling and stretching kernels: every output value is a copy (or, when two
// channels become one, the mean) of one input value picked by index arithmetic.
// Plain native code on raw float32 storage; no Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sondrel {

// Output frame i takes source frame trunc(i / ratio), computed in double; a
// frame is `channels` interleaved values (both counts at least 1). Into one
// channel goes the mean of the source frame's values; into more, output
// channel c takes source channel c modulo inchannels (one channel is copied
// into all, more are kept or dropped from the last one down).
// Fills output frames up to the first one whose source frame lies outside `in`
// (the picks only grow with i) and leaves the rest of `out` untouched, a last
// partial frame included. ratio must be greater than 0. Returns the number of
// output frames written.
std::int64_t resample_frames(const float* in, std::int64_t nin, int inchannels, float* out, std::int64_t nout,
                             int outchannels, double ratio);

// out[i] = in[(i * nin) / nout], rounded down, for every i < nout; nothing is
// written when `in` is empty.
void stretch_values(const float* in, std::int64_t nin, float* out, std::int64_t nout);

}  // namespace sondrel
