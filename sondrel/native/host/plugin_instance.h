// What the host keeps for one loaded plug-in instance of any format while it
// drives it: its processor, its settings and transport, the piece driver, the
// pull chain's tempo, and the lock every call into it holds. Never touches
// Python, so it may be used from any thread and from native programs.
//
// Threading: whoever calls the processor holds mutex() (the binding with the
// interpreter lock released, the engine, the pull chain, the host program's
// server), so no two calls overlap; a chain takes its links' locks in address
// order. See native/processor/processor.h for the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "native/host/live_plugins.h"
#include "native/processor/piece_driver.h"
#include "native/processor/processor.h"
#include "native/processor/settings.h"

namespace sondrel {

// The instance is live from load until close(), which its destruction and the
// end of the process (close_live_plugins) call: the processor switched off and closed.
class PluginInstance : public LivePlugin {
public:
    // told_blocksize: the block size the plug-in was told at load; settings:
    // what it was loaded with, never null (a format's record, deleted as what
    // it was made as).
    PluginInstance(std::unique_ptr<Processor> processor, std::int32_t told_blocksize,
                   std::shared_ptr<Settings> settings);
    ~PluginInstance() override;

    // Null once closed: the plug-in must not be called then.
    Processor* processor() const { return closed() ? nullptr : processor_.get(); }
    std::int32_t told_blocksize() const { return settings_->told.load(std::memory_order_relaxed); }
    const Settings& settings() const { return *settings_; }
    // Calls into the plug-in never overlap: whoever calls it holds this lock.
    std::mutex& mutex() { return mutex_; }
    // A block longer than the plug-in was told is told first (up to a limit),
    // unless the instance has a block size of its own: then it goes in pieces.
    void ensure_told(std::int32_t frames);
    // Gives the instance a rate or block size of its own (0 keeps the one it
    // has): switched off, told, switched on, as a host does.
    void set_samplerate(float rate);
    void set_block_size(std::int32_t frames);
    // Switched off and on: what the plug-in holds from earlier audio goes.
    void restart() { processor_->reset(); }
    PieceDriver& driver() { return driver_; }
    // The tempo the pull chain plays at (120 bpm, 4/4 until set).
    void set_pull_tempo(double bpm, TimeSignature signature);
    double pull_bpm() const { return pull_bpm_; }
    TimeSignature pull_signature() const { return pull_signature_; }
    // A whole recording plays its own tempo from its start, and then stops;
    // false when memory ran out.
    bool play(const Tempo& tempo);
    void stop_playing();

private:
    friend bool pull_process(PluginInstance&, const float*, float*, float*, std::int32_t, std::int32_t, Outputs);

    void do_close() override;

    std::unique_ptr<Processor> processor_;
    std::shared_ptr<Settings> settings_;
    PieceDriver driver_;
    // The pull chain's tempo, and the frame its next block starts at when no
    // device says (its own count); whether the transport carries them now.
    double pull_bpm_ = kDefaultTempo;
    TimeSignature pull_signature_;
    long long pull_position_ = 0;
    bool pull_current_ = false;
    std::mutex mutex_;
};

// Sends one note-on (velocity not 0) or note-off (velocity 0) for the next
// piece; duration is not used. Returns 0.
int send_midi(PluginInstance& instance, std::int32_t channel, std::int32_t pitch, std::int32_t duration,
              std::int32_t velocity);

// The pull chain: runs frames values of input through the plug-in into
// out1/out2, feeding input to its first two inputs: added to what they hold,
// or over it (mode), in pieces of the block size it was told. enabled 0, or a
// plug-in that cannot be driven or is closed, copies input to both outputs.
// Returns false only if scratch memory could not be had (nothing is written then).
bool pull_process(PluginInstance& instance, const float* input, float* out1, float* out2, std::int32_t frames,
                  std::int32_t enabled, Outputs mode = Outputs::add);

}  // namespace sondrel
