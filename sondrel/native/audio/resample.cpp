#include "native/audio/resample.h"

namespace sondrel {
namespace {

// The source frame of output frame i, exactly as trunc(i / ratio) in double.
inline std::int64_t pick(std::int64_t i, double ratio) {
    return static_cast<std::int64_t>(static_cast<double>(i) / ratio);
}

// First output frame whose source frame lies at or beyond inframes; the picks
// never decrease with i, so a binary search finds it with the same division.
std::int64_t frames_inside(std::int64_t outframes, std::int64_t inframes, double ratio) {
    std::int64_t lo = 0, hi = outframes;
    while (lo < hi) {
        std::int64_t mid = lo + (hi - lo) / 2;
        // Compared in double so that a huge quotient is never converted.
        if (static_cast<double>(mid) / ratio < static_cast<double>(inframes))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Any other pair of channel counts than those of one and two.
void resample_any(const float* in, int inchannels, float* out, int outchannels, std::int64_t count, double ratio) {
    for (std::int64_t i = 0; i < count; ++i) {
        const float* frame = in + pick(i, ratio) * inchannels;
        float* to = out + i * outchannels;
        if (outchannels == 1) {
            double sum = 0.0;
            for (int c = 0; c < inchannels; ++c) sum += frame[c];
            to[0] = static_cast<float>(sum / inchannels);
        } else {
            for (int c = 0; c < outchannels; ++c) to[c] = frame[c % inchannels];
        }
    }
}

}  // namespace

std::int64_t resample_frames(const float* in, std::int64_t nin, int inchannels, float* out, std::int64_t nout,
                             int outchannels, double ratio) {
    const bool mono_in = inchannels == 1, mono_out = outchannels == 1;
    const std::int64_t count = frames_inside(nout / outchannels, nin / inchannels, ratio);
    if (inchannels > 2 || outchannels > 2) {
        resample_any(in, inchannels, out, outchannels, count, ratio);
    } else if (mono_in && mono_out) {
        // The mean of a value with itself is the value.
        for (std::int64_t i = 0; i < count; ++i) out[i] = in[pick(i, ratio)];
    } else if (mono_in) {
        for (std::int64_t i = 0; i < count; ++i) {
            const float v = in[pick(i, ratio)];
            out[2 * i] = v;
            out[2 * i + 1] = v;
        }
    } else if (mono_out) {
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t j = pick(i, ratio);
            const double left = in[2 * j], right = in[2 * j + 1];
            out[i] = static_cast<float>((left + right) / 2.0);
        }
    } else {
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t j = pick(i, ratio);
            out[2 * i] = in[2 * j];
            out[2 * i + 1] = in[2 * j + 1];
        }
    }
    return count;
}

void stretch_values(const float* in, std::int64_t nin, float* out, std::int64_t nout) {
    if (nin <= 0 || nout <= 0) return;
    // Walks j = floor(i * nin / nout) without multiplying or dividing per value:
    // i * nin == j * nout + rem with 0 <= rem < nout holds at every step.
    const std::int64_t step = nin / nout, rest = nin % nout;
    std::int64_t j = 0, rem = 0;
    for (std::int64_t i = 0; i < nout; ++i) {
        out[i] = in[j];
        j += step;
        rem += rest;
        if (rem >= nout) {
            rem -= nout;
            ++j;
        }
    }
}

}  // namespace sondrel
