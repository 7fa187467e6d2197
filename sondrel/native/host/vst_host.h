// Native plug-in host: the loader, the host callback, and the per-instance state
// used to drive a loaded plug-in (its settings, pending MIDI, the block driver). Never touches
// Python, so it may be used from any thread and from native programs.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/host/block_driver.h"
#include "native/host/vst_calls.h"
#include "native/host/vst_settings.h"
#include "native/host/live_plugins.h"
#include "vst/vst2.h"

namespace sondrel {

// Loader messages, one per failure.
extern const char kErrNotLoaded[];        // "Plugin DLL could not be loaded"
extern const char kErrNoEntry[];          // "Plugin main function could not be located"
extern const char kErrNotInstantiated[];  // "Plugin could not be instantiated"
extern const char kErrNotVst[];           // "Not a VST plugin"

// Loads the plug-in file at path, opens it, tells it the settings (settings, or
// the defaults when null) and switches it on at program 0. Returns its AEffect,
// or null with *error set to a message above. A loaded library stays loaded for
// the life of the process. told_blocksize, if given, receives the block size the
// plug-in was told; detail, if given, the platform loader's own reason when the
// library could not be loaded.
AEffect* vst_plugin(const char* path, const char** error, VstInt32* told_blocksize = nullptr,
                    std::string* detail = nullptr, VstSettings* settings = nullptr);

// The callback handed to every plug-in's entry point; safe from any thread.
VstIntPtr VSTCALLBACK vst_host_callback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                        void* ptr, float opt);

// Selects a program and prints "vst_set_program called, ..." and "PROGRAM NAME = ..."
// (diagnostics: see diagnostic_printf).
int vst_set_program(AEffect* effect, VstInt32 program);

// What the host keeps for one loaded plug-in instance while it drives it. The
// instance is live from load until close(), which its destruction and the end
// of the process (close_live_plugins) call: switched off, then effClose.
class VstInstance : public LivePlugin {
public:
    // settings: what the plug-in was loaded with (null: it follows the defaults).
    VstInstance(AEffect* effect, VstInt32 told_blocksize, std::unique_ptr<VstSettings> settings = nullptr);
    ~VstInstance() override;

    // Null once closed: the plug-in must not be called then.
    AEffect* effect() const { return closed() ? nullptr : effect_; }
    VstInt32 told_blocksize() const { return settings_->told.load(std::memory_order_relaxed); }
    const VstSettings& settings() const { return *settings_; }
    // Calls into the plug-in never overlap: whoever calls it holds this lock.
    std::mutex& mutex() { return mutex_; }
    // A block longer than the plug-in was told is told first (up to a limit),
    // unless the instance has a block size of its own: then it goes in pieces.
    void ensure_told(VstInt32 frames);
    // Gives the instance a rate or block size of its own (0 keeps the one it
    // has): switched off, told, switched on, as a host does.
    void set_samplerate(float rate);
    void set_block_size(VstInt32 frames);
    // Switched off and on: what the plug-in holds from earlier audio goes.
    void restart();
    // After a processing call the plug-in has consumed the notes sent before it.
    void release_events() { midi_pending_ = 0; }
    BlockDriver& driver() { return driver_; }
    // The tempo the pull chain plays at (120 bpm, 4/4 until set).
    void set_pull_tempo(double bpm, VstTimeSignature signature);
    double pull_bpm() const { return pull_bpm_; }
    VstTimeSignature pull_signature() const { return pull_signature_; }
    // A whole recording plays its own tempo from its start, and then stops;
    // false when memory ran out.
    bool play(const VstTempo& tempo);
    void stop_playing();

private:
    friend int vst_send_midi(VstInstance&, VstInt32, VstInt32, VstInt32, VstInt32);
    friend bool vst_process(VstInstance&, const float*, float*, float*, VstInt32, VstInt32, VstOutputs);

    struct MidiBlock {
        VstEvents events;
        VstMidiEvent midi;
    };

    // Used by the friend above, which cppcheck does not follow.
    // cppcheck-suppress unusedPrivateFunction
    void run(const float* input, float* out1, float* out2, VstInt32 frames, VstOutputs mode);
    void do_close() override;

    AEffect* effect_;
    std::unique_ptr<VstSettings> settings_;
    // Event blocks handed to the plug-in stay valid until its next processing call,
    // then are reused; a zero-frame call hands over a full pool (1024 blocks).
    std::vector<std::unique_ptr<MidiBlock>> midi_blocks_;
    std::size_t midi_pending_ = 0;
    BlockDriver driver_;
    // The pull chain's tempo, and the frame its next block starts at when no
    // device says (its own count); whether the transport carries them now.
    double pull_bpm_ = kDefaultTempo;
    VstTimeSignature pull_signature_;
    long long pull_position_ = 0;
    bool pull_current_ = false;
    std::mutex mutex_;
};

// Sends one note-on (velocity not 0) or note-off (velocity 0) with effProcessEvents;
// duration is not used. Returns 0.
int vst_send_midi(VstInstance& instance, VstInt32 channel, VstInt32 pitch, VstInt32 duration, VstInt32 velocity);

// Runs frames values of input through the plug-in into out1/out2, feeding input
// to its first two inputs: added to what they hold, or over it (mode). A plug-in
// that can replace is called with processReplacing, any other with process.
// enabled 0, or a plug-in that cannot be driven or is closed, copies input to
// both outputs. Returns false only if scratch memory could not be had (nothing
// is written then).
bool vst_process(VstInstance& instance, const float* input, float* out1, float* out2, VstInt32 frames,
                 VstInt32 enabled, VstOutputs mode = VstOutputs::kAdd);

}  // namespace sondrel
