// The native half of the playback engine: mixing source blocks into the float
// mixing buffer and finishing a device buffer from it. Plain loops, no
// allocation, no Python.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "native/device/device_state.h"

namespace sondrel {

void mix_block(float* mix, const DeviceState& s, const float* x, std::size_t count, int offset, bool add) {
    if (offset < 0 || offset >= s.nframes) return;
    count = std::min(count, static_cast<std::size_t>(s.nframes - offset));  // longer blocks are cut
    const std::size_t c = static_cast<std::size_t>(s.channels);
    float* out = mix + static_cast<std::size_t>(offset) * c;
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < c; ++k)  // each value into every channel of its frame
            out[i * c + k] = add ? out[i * c + k] + x[i] : x[i];
}

void mix_silence(float* mix, const DeviceState& s, int offset) {
    if (offset < 0 || offset >= s.nframes) return;
    const std::size_t c = static_cast<std::size_t>(s.channels);
    std::fill(mix + static_cast<std::size_t>(offset) * c, mix + static_cast<std::size_t>(s.nframes) * c, 0.0f);
}

namespace {

constexpr std::uint32_t kAbsMask = 0x7fffffffu;
constexpr std::uint32_t kInfBits = 0x7f800000u;  // |x| at or above this is inf or NaN

std::uint32_t bits_of(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// x, or +0 where x is inf or NaN: a mask on the bits, which vectorizes.
float finite_or_zero(float x) {
    const std::uint32_t u = bits_of(x);
    const std::uint32_t keep = (u & kAbsMask) < kInfBits ? ~0u : 0u;
    const std::uint32_t v = u & keep;
    float out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// The largest |x| of the finite values (0 when there is none), in one pass.
// For values that are not negative the bits order as the floats do, so the
// maximum is an integer one, which vectorizes without fast-math.
float finite_peak(const float* x, std::size_t n) {
    std::int32_t top = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = static_cast<std::int32_t>(bits_of(x[i]) & kAbsMask);
        const std::int32_t finite = a < std::int32_t(kInfBits) ? a : 0;
        top = finite > top ? finite : top;
    }
    float peak;
    std::memcpy(&peak, &top, sizeof peak);
    return peak;
}

// 32-bit integers: the product of two floats is exact in double, so
// trunc(m × scale) here is the very value a double multiply, clamp and
// truncation toward zero give. Non-finite values are 0.
template <typename T>
void write_integers(unsigned char* dest, const float* mix, std::size_t n, double scale) {
    constexpr double lo = double(std::numeric_limits<T>::min());
    constexpr double hi = double(std::numeric_limits<T>::max());
    T* out = reinterpret_cast<T*>(dest);
    for (std::size_t i = 0; i < n; ++i) {
        double v = double(finite_or_zero(mix[i])) * scale;
        v = v < lo ? lo : v;
        v = v > hi ? hi : v;
        out[i] = static_cast<T>(v);
    }
}

// Integers of 16 bits or fewer, in float, twice as many values a vector as
// in double. Run with rounding toward zero (see write_small_integers): the
// rounded product m × r then lies between 0 and the exact one, so no integer
// lies between them and truncation gives the integer the exact product does;
// times 2^bits is exact. |m × r| stays within about 1/1.1 (r comes from this
// buffer's peak when that would pass it), so nothing overflows. Non-finite
// values are 0 before the offset (unsigned 8-bit silence is 128). Not inlined: the caller changes the
// rounding between calls, which the compiler does not see.
#if defined(__SSE2__)
// int16, eight values a step, as the loop below computes them: the compiler
// narrows 32-bit integers to 16 by shuffles, the instruction set at once
// (saturating, which the clamp before makes exact). Returns how many it wrote.
std::size_t write_int16_vectors(std::int16_t* out, const float* mix, std::size_t n, float r) {
    const __m128 gain = _mm_set1_ps(r), full = _mm_set1_ps(32768.0f);
    const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    const __m128i abs_mask = _mm_set1_epi32(std::int32_t(kAbsMask)), inf = _mm_set1_epi32(std::int32_t(kInfBits));
    const auto scaled = [&](const float* x) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
        const __m128i finite = _mm_cmplt_epi32(_mm_and_si128(u, abs_mask), inf);
        const __m128 v = _mm_mul_ps(_mm_mul_ps(_mm_castsi128_ps(_mm_and_si128(u, finite)), gain), full);
        return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, lo), hi));
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_packs_epi32(scaled(mix + i), scaled(mix + i + 4)));
    return i;
}
#endif

template <typename T, int bits, int offset = 0>
__attribute__((noinline)) void write_small_integers_toward_zero(unsigned char* dest, const float* mix,
                                                                std::size_t n, float r) {
    constexpr float full = float(1 << bits);
    constexpr float lo = offset ? -128.0f : float(std::numeric_limits<T>::min());
    constexpr float hi = offset ? 127.0f : float(std::numeric_limits<T>::max());
    T* out = reinterpret_cast<T*>(dest);
    std::size_t start = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, std::int16_t>) start = write_int16_vectors(out, mix, n, r);
#endif
    for (std::size_t i = start; i < n; ++i) {
        float v = finite_or_zero(mix[i]) * r * full;
        v = v < lo ? lo : v;
        v = v > hi ? hi : v;
        out[i] = static_cast<T>(static_cast<std::int32_t>(v) + offset);
    }
}

template <typename T, int bits, int offset = 0>
void write_small_integers(unsigned char* dest, const float* mix, std::size_t n, float r) {
    const int rounding = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    write_small_integers_toward_zero<T, bits, offset>(dest, mix, n, r);
    std::fesetround(rounding);
}

// float32: the float product is the correctly rounded exact one, as the
// double product rounded to float is.
void write_floats(unsigned char* dest, const float* mix, std::size_t n, float r) {
    for (std::size_t i = 0; i < n; ++i) {
        const float v = finite_or_zero(mix[i]) * r;
        std::memcpy(dest + i * sizeof v, &v, sizeof v);
    }
}

}  // namespace

void finish_device_buffer(DeviceState& s, const float* mix, float& reduction, int slot) {
    unsigned char* dest = s.slots[slot].get();
    const std::size_t n = static_cast<std::size_t>(s.nframes) * static_cast<std::size_t>(s.channels);

    // The peak of the mix at the present gain; non-finite values take no part.
    // The gain is positive and float rounding keeps order, so the peak of the
    // scaled values is the scaled peak.
    const float r0 = reduction;
    const float top = finite_peak(mix, n);
    const float scaled = top * r0;
    const double a = std::isfinite(scaled) ? double(scaled) : double(top) * r0;  // float overflow of a huge gain
    const double peak = a * 1.1;

    // Only a buffer whose peak, with a tenth of headroom, would pass full scale
    // is turned down, its peak to 1/1.1 of full scale; a quieter one plays at
    // the present gain, so a quiet sound keeps its level and a decay its
    // shape. The gain only falls here, until start() or reset_reduction()
    // puts it back to 1, so it never grows past float.
    if (peak > 1.0) {
        const float g = static_cast<float>(1.0 / peak);
        float r = r0 * g;
        if (!(r > 0.0f) || !std::isfinite(r)) r = static_cast<float>(r0 / peak);  // g underflowed
        reduction = r;
    }
    const float r = reduction;

    switch (s.pa_format) {
    case paInt16: write_small_integers<std::int16_t, 15>(dest, mix, n, r); break;
    case paInt32: write_integers<std::int32_t>(dest, mix, n, 2147483648.0 * r); break;
    case paInt8: write_small_integers<std::int8_t, 7>(dest, mix, n, r); break;
    case paUInt8: write_small_integers<std::uint8_t, 7, 128>(dest, mix, n, r); break;
    case paFloat32: write_floats(dest, mix, n, r); break;
    default:  // a format whose layout the engine does not know is fed silence
        std::fill(dest, dest + s.stream_bytes, 0);
        break;
    }
}

}  // namespace sondrel
