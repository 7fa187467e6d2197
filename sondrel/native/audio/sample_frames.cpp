/*
 * Reads one channel of a caller's recording as float32, whatever numeric type, byte order and
 * spacing its samples have. A buffer's format code and item size are first turned into a sample
 * type; the reader then finds the stretch by its byte steps and either hands out a pointer into
 * the data or picks a loop by type that fills the scratch. Each loop fetches its values through
 * one loader, which copies the bytes and reverses them where needed.
 */
#include "native/audio/sample_frames.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace sondrel {

// For integers the letter decides only the sign and the size the width, while a float needs its
// letter and size to agree. When the result is false, *out is left as it was.
bool sample_type(char code, std::size_t size, SampleType* out) {
    static const char kSigned[] = "bhilqn", kUnsigned[] = "BHILQN";
    // strchr also finds a string's terminating zero, so without the test for 0 a zero code would
    // pass as an integer.
    const bool is_signed = code != 0 && std::strchr(kSigned, code);
    const bool is_unsigned = code != 0 && std::strchr(kUnsigned, code);
    if (is_signed || is_unsigned) {
        // The size says the width: a standard-size code ('<l') differs from the native one.
        switch (size) {
        case 1: *out = is_signed ? SampleType::i8 : SampleType::u8; return true;
        case 2: *out = is_signed ? SampleType::i16 : SampleType::u16; return true;
        case 4: *out = is_signed ? SampleType::i32 : SampleType::u32; return true;
        case 8: *out = is_signed ? SampleType::i64 : SampleType::u64; return true;
        default: return false;
        }
    }
    if (code == 'e' && size == 2)
        *out = SampleType::f16;
    else if (code == 'f' && size == 4)
        *out = SampleType::f32;
    else if (code == 'd' && size == 8)
        *out = SampleType::f64;
    else if (code == 'g' && size == sizeof(long double))
        *out = SampleType::f_long;
    else
        return false;
    return true;
}

namespace {

// IEEE half precision, every pattern (subnormals, infinities, NaN) exact in float.
float from_half(std::uint16_t h) {
    const float sign = (h & 0x8000u) ? -1.0f : 1.0f;
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    if (exponent == 0x1f) return mantissa ? std::nanf("") : sign * INFINITY;
    if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
    // The 0x400 is the leading bit that normal numbers leave out, and 25 is the bias 15 plus the
    // 10 mantissa bits: 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
    return sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

template <typename T>
T load(const char* p, bool swapped) {
    // Goes through a byte array because p may be unaligned for T, and so that swapped bytes are in
    // order before they are taken as a T.
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, p, sizeof(T));
    if (swapped)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
            const unsigned char b = bytes[i];
            bytes[i] = bytes[sizeof(T) - 1 - i];
            bytes[sizeof(T) - 1 - i] = b;
        }
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
}

// Integers as numpy's astype to float32 gives them, then scaled: the float is
// shifted by the zero of an unsigned type and multiplied by 1 / 2^(bits-1).
template <typename T>
void integers(const char* p, std::ptrdiff_t step, std::size_t n, bool swapped, float* out) {
    constexpr int bits = static_cast<int>(sizeof(T)) * 8;
    const auto scale = static_cast<float>(std::ldexp(1.0, 1 - bits));
    // T(-1) is above zero only for unsigned types. For u8 the offset is 128 and the scale 1/128,
    // so 0 gives -1, 128 gives 0 and 255 gives 0.9921875; for i16 the offset is 0 and -32768 gives
    // -1.
    const float offset = T(-1) > T(0) ? static_cast<float>(std::ldexp(1.0, bits - 1)) : 0.0f;
    for (std::size_t i = 0; i < n; ++i, p += step)
        out[i] = (static_cast<float>(load<T>(p, swapped)) - offset) * scale;
}

template <typename T>
void floats(const char* p, std::ptrdiff_t step, std::size_t n, bool swapped, float* out) {
    for (std::size_t i = 0; i < n; ++i, p += step) out[i] = static_cast<float>(load<T>(p, swapped));
}

}  // namespace

bool SampleFrames::converts() const {
    // channel_step plays no part, since read() hands out one channel at a time.
    return !(type == SampleType::f32 && !swapped && frame_step == static_cast<std::ptrdiff_t>(sizeof(float)));
}

const float* SampleFrames::read(int c, long long from, std::size_t n, float* scratch) const {
    // The steps are signed byte counts, so a reversed layout walks backwards and a step of 0
    // repeats one value. The range is not checked against frames; the caller keeps it inside.
    const char* p = data + c * channel_step + static_cast<std::ptrdiff_t>(from) * frame_step;
    if (!converts()) return static_cast<const float*>(static_cast<const void*>(p));  // as float32 it lies
    const std::ptrdiff_t s = frame_step;
    switch (type) {
    case SampleType::f16:
        for (std::size_t i = 0; i < n; ++i, p += s) scratch[i] = from_half(load<std::uint16_t>(p, swapped));
        break;
    case SampleType::f32: floats<float>(p, s, n, swapped, scratch); break;
    case SampleType::f64: floats<double>(p, s, n, swapped, scratch); break;
    case SampleType::f_long: floats<long double>(p, s, n, swapped, scratch); break;
    case SampleType::i8: integers<std::int8_t>(p, s, n, swapped, scratch); break;
    case SampleType::i16: integers<std::int16_t>(p, s, n, swapped, scratch); break;
    case SampleType::i32: integers<std::int32_t>(p, s, n, swapped, scratch); break;
    case SampleType::i64: integers<std::int64_t>(p, s, n, swapped, scratch); break;
    case SampleType::u8: integers<std::uint8_t>(p, s, n, swapped, scratch); break;
    case SampleType::u16: integers<std::uint16_t>(p, s, n, swapped, scratch); break;
    case SampleType::u32: integers<std::uint32_t>(p, s, n, swapped, scratch); break;
    case SampleType::u64: integers<std::uint64_t>(p, s, n, swapped, scratch); break;
    }
    return scratch;
}

}  // namespace sondrel
