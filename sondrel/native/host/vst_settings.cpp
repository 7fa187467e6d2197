#include "native/host/vst_settings.h"

#include <algorithm>

namespace sondrel {

const VstDefaults kFixedDefaults;

float VstSettings::rate() const {
    const float own = samplerate.load(std::memory_order_relaxed);
    return own > 0.0f ? own : defaults->samplerate.load(std::memory_order_relaxed);
}

// The block size a plug-in is told, at load and when it asks: its own, else the
// default capped.
VstInt32 VstSettings::block() const {
    const VstInt32 own = blocksize.load(std::memory_order_relaxed);
    return own > 0 ? own : std::min(default_block(), kMaxToldBlocksize);
}

}  // namespace sondrel
