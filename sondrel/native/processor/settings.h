// An instance's rate and block size, and the defaults those it leaves open
// follow, with the transport it plays. A format's host callback answers a
// plug-in from them, from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "native/processor/block_sizes.h"
#include "native/processor/transport.h"

namespace sondrel {

// The rate and block size that instances without their own follow: told at load
// and whenever a plug-in asks. Owned by whoever loads the plug-ins (the module,
// whose latest device sets them), handed down in each instance's settings, and
// changed by their owner while the plug-ins run.
struct Defaults {
    std::atomic<float> samplerate{44100.0f};
    std::atomic<std::int32_t> blocksize{512};
};
// The defaults of a caller that gives none: 44100.0 and 512, never changed.
extern const Defaults kFixedDefaults;

// The rates a device or an instance may be given: 1 Hz up to this.
constexpr double kMaxSamplerate = 768000.0;

// One instance's rate and block size: 0 follows its defaults. A format's host
// callback answers a plug-in from the record it was loaded with; the record
// outlives the plug-in's last call, and the defaults outlive the record. A
// format's record may derive from it (no virtual destructor: its owner keeps
// the deleter of the type it was made as).
struct Settings {
    Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    std::atomic<float> samplerate{0.0f};
    std::atomic<std::int32_t> blocksize{0};
    const Defaults* defaults = &kFixedDefaults;
    // The block size the plug-in was told last, by whoever told it: no block
    // it is given is longer.
    std::atomic<std::int32_t> told{0};
    // Where its song stands; the driving thread moves it piece by piece.
    Transport transport;
    // Its own value, else the default.
    float rate() const;
    std::int32_t block() const;
    bool own_block() const { return blocksize.load(std::memory_order_relaxed) > 0; }
    // The block size of the defaults, uncapped.
    std::int32_t default_block() const { return defaults->blocksize.load(std::memory_order_relaxed); }
};

}  // namespace sondrel
