// The native half of the playback engine: mixing source blocks into the float
// mixing buffer and finishing a device buffer from it. Plain loops, no
// allocation, no Python.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "device/device_state.h"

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

// Writes n values as T: scale(m) gives the value for a finite mix value m,
// non-finite values get `zero`. Results are clamped to T's range.
template <typename T, typename Scale>
void write_samples(unsigned char* dest, const float* mix, std::size_t n, T zero, Scale scale) {
    T* out = reinterpret_cast<T*>(dest);
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(mix[i])) {
            out[i] = zero;
            continue;
        }
        double v = scale(mix[i]);
        if constexpr (std::is_integral_v<T>) {
            v = std::clamp(v, double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max()));
            out[i] = static_cast<T>(v);  // truncation toward zero
        } else {
            out[i] = static_cast<T>(v);
        }
    }
}

}  // namespace

void finish_device_buffer(DeviceState& s, const float* mix, float& reduction, int slot) {
    unsigned char* dest = s.slots[slot].get();
    const std::size_t n = static_cast<std::size_t>(s.nframes) * static_cast<std::size_t>(s.channels);

    // The peak of the mix at the present gain; non-finite values take no part.
    const float r0 = reduction;
    double maxpos = 0.0, maxneg = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(mix[i])) continue;
        const float v = mix[i] * r0;
        const double a = std::isfinite(v) ? double(v) : double(mix[i]) * r0;  // float overflow of a huge gain
        if (a > 0 && a > maxpos)
            maxpos = a;
        else if (a < 0 && -a > maxneg)
            maxneg = -a;
    }
    maxneg *= 1.1;
    maxpos *= 1.1;
    const double peak = maxneg > maxpos ? maxneg : maxpos;

    if (peak > 0.0) {
        const float g = static_cast<float>(1.0 / peak);
        float r = r0 * g;
        if (!(r > 0.0f) || !std::isfinite(r)) r = static_cast<float>(r0 / peak);  // g underflowed
        reduction = r;
    }
    // Every finite value was zero: the buffer is silence and the gain stays.
    const double r = peak > 0.0 ? double(reduction) : 0.0;

    switch (s.pa_format) {
    case paInt16:
        write_samples<std::int16_t>(dest, mix, n, 0, [r](float m) { return double(m) * 32768.0 * r; });
        break;
    case paInt32:
        write_samples<std::int32_t>(dest, mix, n, 0, [r](float m) { return double(m) * 2147483648.0 * r; });
        break;
    case paInt8: write_samples<std::int8_t>(dest, mix, n, 0, [r](float m) { return double(m) * 128.0 * r; }); break;
    case paUInt8:
        write_samples<std::uint8_t>(dest, mix, n, 128,
                                    [r](float m) { return 128.0 + std::trunc(double(m) * 128.0 * r); });
        break;
    case paFloat32: write_samples<float>(dest, mix, n, 0.0f, [r](float m) { return double(m) * r; }); break;
    default:  // a format whose layout the engine does not know is fed silence
        std::fill(dest, dest + s.stream_bytes, 0);
        break;
    }
}

}  // namespace sondrel
