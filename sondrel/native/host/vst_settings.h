// An instance's rate and block size, and the defaults those it leaves open
// follow. The host callback answers a plug-in from them, from any thread.
#pragma once

#include <atomic>

#include "native/host/transport.h"
#include "vst/vst2.h"

namespace sondrel {

// The rate and block size that instances without their own follow: told at load
// and whenever a plug-in asks. Owned by whoever loads the plug-ins (the module,
// whose latest device sets them), handed down in each instance's settings, and
// changed by their owner while the plug-ins run.
struct VstDefaults {
    std::atomic<float> samplerate{44100.0f};
    std::atomic<VstInt32> blocksize{512};
};
// The defaults of a caller that gives none: 44100.0 and 512, never changed.
extern const VstDefaults kFixedDefaults;

// The rates a device or an instance may be given: 1 Hz up to this.
constexpr double kMaxSamplerate = 768000.0;
// No instance is given a block size of its own above this.
constexpr VstInt32 kMaxOwnBlocksize = 8192;
// No plug-in is told a block size above this, at load or later: a request for
// more frames is processed in pieces this long.
constexpr VstInt32 kMaxToldBlocksize = 16384;

// One instance's rate and block size: 0 follows its defaults. The host callback
// answers a plug-in from the record it was loaded with; the record outlives the
// plug-in's last call, and the defaults outlive the record.
struct VstSettings {
    std::atomic<float> samplerate{0.0f};
    std::atomic<VstInt32> blocksize{0};
    const VstDefaults* defaults = &kFixedDefaults;
    // The block size the plug-in was told last, by whoever told it: no block
    // it is given is longer.
    std::atomic<VstInt32> told{0};
    // Where its song stands, which the plug-in is answered when it asks the time.
    VstTransport transport;
    // Its own value, else the default.
    float rate() const;
    VstInt32 block() const;
    bool own_block() const { return blocksize.load(std::memory_order_relaxed) > 0; }
    // The block size of the defaults, uncapped.
    VstInt32 default_block() const { return defaults->blocksize.load(std::memory_order_relaxed); }
};

}  // namespace sondrel
