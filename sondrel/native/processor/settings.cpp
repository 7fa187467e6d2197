#include "native/processor/settings.h"

#include <algorithm>

namespace sondrel {

const Defaults kFixedDefaults;

float Settings::rate() const {
    const float own = samplerate.load(std::memory_order_relaxed);
    return own > 0.0f ? own : defaults->samplerate.load(std::memory_order_relaxed);
}

// The block size a plug-in is told, at load and when it asks: its own, else the
// default capped.
std::int32_t Settings::block() const {
    const std::int32_t own = blocksize.load(std::memory_order_relaxed);
    return own > 0 ? own : std::min(default_block(), kMaxToldBlocksize);
}

}  // namespace sondrel
