// The device's conversion of the float mix into each sample format, against
// the plain scalar arithmetic it is meant to reproduce bit for bit: a double
// peak scan that skips non-finite values, then a double multiply, clamp and
// truncation toward zero per value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "native/device/device_state.h"

namespace sondrel {
namespace {

// ---- the scalar reference ----

template <typename T, typename Scale>
void reference_samples(unsigned char* dest, const float* mix, std::size_t n, T zero, Scale scale) {
    T* out = reinterpret_cast<T*>(dest);
    for (std::size_t i = 0; i < n; ++i) {
        // Non-finite input becomes the format's silence, which is 128 for uint8 and 0 for the
        // others.
        if (!std::isfinite(mix[i])) {
            out[i] = zero;
            continue;
        }
        double v = scale(mix[i]);
        if constexpr (std::is_integral_v<T>) {
            // Clamping comes before the cast because converting an out-of-range double to an
            // integer is undefined. For int16, 32768.0 becomes 32767; the cast then drops the
            // fraction toward zero, so -3.7 becomes -3.
            v = std::clamp(v, double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max()));
            out[i] = static_cast<T>(v);
        } else {
            out[i] = static_cast<T>(v);
        }
    }
}

void reference_finish(PaSampleFormat format, const float* mix, std::size_t n, float& reduction,
                      unsigned char* dest) {
    const float r0 = reduction;
    double maxpos = 0.0, maxneg = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(mix[i])) continue;
        const float v = mix[i] * r0;
        const double a = std::isfinite(v) ? double(v) : double(mix[i]) * r0;
        if (a > 0 && a > maxpos)
            maxpos = a;
        else if (a < 0 && -a > maxneg)
            maxneg = -a;
    }
    maxneg *= 1.1;
    maxpos *= 1.1;
    const double peak = maxneg > maxpos ? maxneg : maxpos;
    if (peak > 1.0) {  // only a mix that would pass full scale is turned down
        const float g = static_cast<float>(1.0 / peak);
        float r = r0 * g;
        if (!(r > 0.0f) || !std::isfinite(r)) r = static_cast<float>(r0 / peak);
        reduction = r;
    }
    const double r = double(reduction);
    switch (format) {
    case paInt16:
        reference_samples<std::int16_t>(dest, mix, n, 0, [r](float m) { return double(m) * 32768.0 * r; });
        break;
    case paInt32:
        reference_samples<std::int32_t>(dest, mix, n, 0, [r](float m) { return double(m) * 2147483648.0 * r; });
        break;
    case paInt8:
        reference_samples<std::int8_t>(dest, mix, n, 0, [r](float m) { return double(m) * 128.0 * r; });
        break;
    case paUInt8:
        reference_samples<std::uint8_t>(dest, mix, n, 128,
                                        [r](float m) { return 128.0 + std::trunc(double(m) * 128.0 * r); });
        break;
    case paFloat32: reference_samples<float>(dest, mix, n, 0.0f, [r](float m) { return double(m) * r; }); break;
    default: break;
    }
}

// ---- cases ----

struct Format {
    PaSampleFormat code;
    // Must equal the size of the sample type reference_finish writes for this code, since both
    // output buffers are sized from it.
    int bytes;
    const char* name;
};
const Format kFormats[] = {{paInt16, 2, "int16"},
                           {paInt32, 4, "int32"},
                           {paInt8, 1, "int8"},
                           {paUInt8, 1, "uint8"},
                           {paFloat32, 4, "float32"}};

constexpr int kChannels = 2;

// Runs buffers through the engine and through the reference, each with its own
// gain carried from buffer to buffer, and compares every output byte and the gain.
class Conversion {
public:
    // Fills in the stream's layout and allocates slot 0, the one check converts into. 512 frames
    // of int16 take 512 * 2 * 2 = 2048 bytes, and the reference buffer has the same size.
    Conversion(const Format& f, int nframes) : format_(f) {
        state_.channels = kChannels;
        state_.nframes = nframes;
        state_.pa_format = f.code;
        state_.stream_bytes = nframes * kChannels * f.bytes;
        state_.slots[0].reset(new unsigned char[static_cast<std::size_t>(state_.stream_bytes)]);
        expected_.resize(static_cast<std::size_t>(state_.stream_bytes));
    }

    // Returns the gain the engine left.
    float check(const std::vector<float>& mix, float reduction) {
        EXPECT_EQ(mix.size(), static_cast<std::size_t>(state_.nframes * kChannels));
        // Both sides start from the same gain but update separate copies, so an error in one can't
        // carry into the other.
        float ours = reduction, theirs = reduction;
        std::memset(state_.slots[0].get(), 0xA5, expected_.size());  // no byte is left as it was
        finish_device_buffer(state_, mix.data(), ours, 0);
        reference_finish(format_.code, mix.data(), mix.size(), theirs, expected_.data());
        EXPECT_EQ(bits(ours), bits(theirs)) << format_.name << ": gain " << ours << " vs " << theirs;
        const unsigned char* got = state_.slots[0].get();
        const auto diff = std::mismatch(expected_.begin(), expected_.end(), got);
        if (diff.first != expected_.end()) {
            // Turns the first differing byte into a sample index: byte 5 of int16 output belongs
            // to value 2. Later differences in the buffer aren't reported.
            const std::size_t value = static_cast<std::size_t>(diff.first - expected_.begin()) /
                                      static_cast<std::size_t>(format_.bytes);
            ADD_FAILURE() << format_.name << ": value " << value << " (mix " << mix[value] << ", gain " << reduction
                          << ") differs";
        }
        return ours;
    }

private:
    // Comparing bits tells 0 from -0 and lets a NaN equal the same NaN, which == on floats would
    // not.
    static std::uint32_t bits(float x) {
        std::uint32_t u;
        std::memcpy(&u, &x, sizeof u);
        return u;
    }
    Format format_;
    DeviceState state_;
    std::vector<unsigned char> expected_;
};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Values whose product with the gain lands close to an integer of the output,
// where a rounded product truncates to the neighbour.
std::vector<float> near_integers(std::mt19937& rng, std::size_t n, double full_scale) {
    std::uniform_int_distribution<int> level(-static_cast<int>(full_scale * 0.9),
                                             static_cast<int>(full_scale * 0.9));
    std::uniform_int_distribution<int> ulps(-3, 3);
    std::vector<float> mix(n);
    for (float& m : mix) {
        float v = static_cast<float>(level(rng) / full_scale);
        for (int k = ulps(rng); k != 0; k += k > 0 ? -1 : 1) v = std::nextafter(v, k > 0 ? 2.0f : -2.0f);
        m = v;
    }
    mix[0] = 1.0f;  // the peak, so that a gain of 1/1.1 or more turns the buffer down
    return mix;
}

TEST(DeviceConversion, RandomValuesMatchTheScalarArithmetic) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::uniform_real_distribution<double> log_gain(-30.0, 30.0);
    for (const Format& f : kFormats) {
        // One and 7 frames give 2 and 14 values, counts that aren't multiples of four.
        for (int nframes : {1, 7, 512, 4096}) {
            Conversion c(f, nframes);
            const std::size_t n = static_cast<std::size_t>(nframes * kChannels);
            for (int round = 0; round < 20; ++round) {
                std::vector<float> mix(n);
                // Levels span 1e-10 to 1e10 and gains 1e-30 to 1e30, so some products overflow
                // float and others fall into its subnormal range.
                const float level = static_cast<float>(std::pow(10.0, log_gain(rng) / 3));
                for (float& m : mix) m = uniform(rng) * level;
                c.check(mix, static_cast<float>(std::pow(10.0, log_gain(rng))));
            }
        }
    }
}

TEST(DeviceConversion, ValuesNearAnIntegerOfTheOutputMatch) {
    std::mt19937 rng(5);
    // The full-scale factors match those in reference_finish. Float32 has no integer steps to land
    // near, so it has no entry and the loop passes over it.
    const std::pair<PaSampleFormat, double> scales[] = {
        {paInt16, 32768.0}, {paInt32, 2147483648.0}, {paInt8, 128.0}, {paUInt8, 128.0}};
    for (const Format& f : kFormats) {
        for (const auto& [code, full] : scales) {
            if (code != f.code) continue;
            Conversion c(f, 4096);
            // With the peak fixed at 1.0, each starting gain ends near 1/1.1; the different starts
            // vary the rounding on the way.
            for (float gain : {1.0f / 1.1f, 1.0f, 0.5f, 3.0f})
                for (int round = 0; round < 10; ++round) c.check(near_integers(rng, 4096 * kChannels, full), gain);
        }
    }
}

TEST(DeviceConversion, EdgeValuesMatch) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float least = std::numeric_limits<float>::min();
    const float most = std::numeric_limits<float>::max();
    const std::vector<std::vector<float>> cases = {
        {0.0f, -0.0f, 0.0f, -0.0f},            // silence: the gain stays, zeros out
        {kNaN, kInf, -kInf, 0.0f},             // nothing finite to scale by
        {kNaN, 0.25f, -kInf, -0.5f},           // non-finite values beside sound
        {tiny, -tiny, tiny * 3, 0.0f},         // subnormal only
        {least, -least, 1e-30f, -1e-38f},      // the smallest normal values
        {most, -most, most / 2, 1.0f},         // the largest finite values
        {1.0f, -1.0f, 0.999999f, -0.999999f},  // full scale
        {-1.0f, 0.5f, -0.5f, 0.25f},           // negative peak
        {std::nextafter(1.0f, 2.0f), 1.0f, 0.0f, kNaN},
    };
    // Each case alone, and repeated over a buffer that the vector loops take.
    for (const Format& f : kFormats) {
        for (const int repeats : {1, 9}) {
            Conversion c(f, 2 * repeats);
            for (const auto& one : cases) {
                std::vector<float> mix;
                for (int k = 0; k < repeats; ++k) mix.insert(mix.end(), one.begin(), one.end());
                for (float gain : {1.0f, 1e-38f, 1e38f, most, tiny, 0.0f}) c.check(mix, gain);
            }
        }
    }
}

TEST(DeviceConversion, TheGainCarriedAcrossBuffersMatches) {
    // One state through a rising then falling level: the gain found for one
    // buffer scales the next one's peak scan.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const Format& f : kFormats) {
        Conversion c(f, 512);
        float gain = 1.0f;
        for (int round = 0; round < 40; ++round) {
            // The level doubles each round from 2^-10 to 2^9, then drops back at round 20 and
            // climbs again.
            const float level = std::pow(2.0f, static_cast<float>(round % 20) - 10.0f);
            std::vector<float> mix(512 * kChannels);
            for (float& m : mix) m = uniform(rng) * level;
            gain = c.check(mix, gain);
            // Stops the test at once, because a gain of 0 finds no peak in later buffers and would
            // never recover.
            ASSERT_GT(gain, 0.0f);
        }
    }
}

// A buffer turned down for its peak, then quieter ones: the gain it left
// carries on (the quiet buffer is not raised), and a quiet buffer from the
// start plays at its own level, subnormal values leaving the gain alone.
TEST(DeviceConversion, OnlyALoudBufferLowersTheGainAndItCarriesOn) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        std::vector<std::vector<float>> buffers;  // two frames each
        std::vector<int> last;                    // the last buffer's int16 values
        float gain;                               // the gain left at the end
    };
    const int full = static_cast<int>(32768.0 / 1.1);  // a loud peak lands at 1/1.1 of full scale
    const Case cases[] = {
        {{{0.5f, -0.25f, 0.1f, 0.0f}}, {16384, -8192, 3276, 0}, 1.0f},
        {{{tiny, -tiny, 0.0f, 0.0f}, {0.5f, -0.5f, 0.0f, 0.0f}}, {16384, -16384, 0, 0}, 1.0f},
        {{{2.0f, -1.0f, 0.0f, 0.0f}}, {full, -full / 2, 0, 0}, 1.0f / 2.2f},
        {{{2.0f, -1.0f, 0.0f, 0.0f}, {0.5f, -0.5f, 0.0f, 0.0f}}, {full / 4, -full / 4, 0, 0}, 1.0f / 2.2f},
    };
    for (const Case& c : cases) {
        DeviceState s;
        s.channels = kChannels;
        s.nframes = 2;
        s.pa_format = paInt16;
        s.stream_bytes = 2 * kChannels * 2;
        s.slots[0].reset(new unsigned char[static_cast<std::size_t>(s.stream_bytes)]);
        float gain = 1.0f;
        for (const auto& b : c.buffers) finish_device_buffer(s, b.data(), gain, 0);
        const auto* out = reinterpret_cast<const std::int16_t*>(s.slots[0].get());
        for (std::size_t i = 0; i < c.last.size(); ++i) EXPECT_NEAR(out[i], c.last[i], 1) << "value " << i;
        EXPECT_FLOAT_EQ(gain, c.gain);
    }
}

}  // namespace
}  // namespace sondrel
