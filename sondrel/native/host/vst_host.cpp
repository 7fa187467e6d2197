#include "native/host/vst_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "native/platform/platform_loader.h"
#include "native/base/pull_position.h"
#include "native/base/native_print.h"

namespace sondrel {

const char kErrNotLoaded[] = "Plugin DLL could not be loaded";
const char kErrNoEntry[] = "Plugin main function could not be located";
const char kErrNotInstantiated[] = "Plugin could not be instantiated";
const char kErrNotVst[] = "Not a VST plugin";

namespace {

// Notes sent without processing in between: at this many the plug-in gets a
// zero-frame processing call, after which the event blocks are reused.
constexpr std::size_t kMaxPendingMidi = 1024;
// Events are placed this far into the next block, or on its last frame if shorter.
constexpr VstInt32 kMidiDeltaFrames = 4000;

VstIntPtr dispatch(AEffect* e, VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                   float opt = 0.0f) {
    return vst_dispatch(e, opcode, index, value, ptr, opt);
}

int text_length(const VstText& text) { return static_cast<int>(strnlen(text, kVstTextSize)); }

// Settings of an instance loaded without its own: it follows the fixed defaults.
VstSettings g_following;
// The settings of the plug-in this thread is making, while its entry point runs
// and before its AEffect can hold them.
thread_local VstSettings* t_loading = nullptr;

// The record a plug-in was loaded with (the host's field of its AEffect), the
// one it is being loaded with while its entry point runs, or the fixed defaults.
VstSettings& settings_of(const AEffect* e) {
    const VstIntPtr held = e ? e->resvd2 : 0;
    if (held) return *reinterpret_cast<VstSettings*>(held);
    return t_loading ? *t_loading : g_following;
}

// A plug-in that asks for its rate or block size while the host is telling it
// would otherwise be told again from inside, without end. The calls a thread is
// making to tell a plug-in something form a chain on its stack.
struct Telling {
    AEffect* effect;
    VstInt32 opcode;
    const Telling* outer;
};
thread_local const Telling* t_telling = nullptr;

// Tells e a setting (effSetSampleRate or effSetBlockSize), unless this thread is
// already doing that for e further up the stack.
void tell(AEffect* e, VstInt32 opcode, VstIntPtr value, float opt) {
    for (const Telling* t = t_telling; t; t = t->outer)
        if (t->effect == e && t->opcode == opcode) return;
    const Telling here{e, opcode, t_telling};
    t_telling = &here;
    VstSettings& record = settings_of(e);
    if (opcode == effSetBlockSize && &record != &g_following)
        record.told.store(static_cast<VstInt32>(value), std::memory_order_relaxed);
    dispatch(e, opcode, 0, value, nullptr, opt);
    t_telling = here.outer;
}

}  // namespace

AEffect* vst_plugin(const char* path, const char** error, VstInt32* told_blocksize, std::string* detail,
                    VstSettings* settings) {
    void* library = nullptr;
    {
        // Loading runs the library's own initialisation on this thread.
        CallerFpEnv keep;
        library = platform::library_open(path, detail);
    }
    if (!library) {
        *error = kErrNotLoaded;
        return nullptr;
    }
    // Current plug-ins export VSTPluginMain (some only that), older ones main.
    void* symbol = platform::library_symbol(library, "VSTPluginMain");
    if (!symbol) symbol = platform::library_symbol(library, "main");
    if (!symbol) {
        *error = kErrNoEntry;
        platform::library_close(library);
        return nullptr;
    }
    AEffect* e = nullptr;
    {
        CallerFpEnv keep;
        t_loading = settings;
        e = reinterpret_cast<VstPluginEntry>(symbol)(vst_host_callback);
        t_loading = nullptr;
    }
    if (!e) {
        *error = kErrNotInstantiated;
        platform::library_close(library);
        return nullptr;
    }
    // Without a dispatcher nothing could be asked of it.
    if (e->magic != kEffectMagic || !e->dispatcher) {
        *error = kErrNotVst;
        platform::library_close(library);
        return nullptr;
    }
    // Its settings are found from here on by whatever thread the plug-in calls us from.
    if (settings) e->resvd2 = reinterpret_cast<VstIntPtr>(settings);
    const VstSettings& own = settings_of(e);
    // Asked the time before it first plays: stopped at the start, at its rate.
    if (settings) settings->transport.stop(settings->rate());
    const VstInt32 blocksize = own.block();
    // Opened, then told the settings while still off (never switched on yet), then on.
    dispatch(e, effOpen);
    tell(e, effSetSampleRate, 0, own.rate());
    tell(e, effSetBlockSize, blocksize, 0.0f);
    if (dispatch(e, effGetVstVersion) == 2 && (e->flags & effFlagsIsSynth)) {
        VstPinProperties pin;
        for (VstInt32 i = 0; i < e->numInputs; ++i) {
            std::memset(&pin, 0, sizeof pin);
            dispatch(e, effGetInputProperties, i, 0, &pin);
        }
        for (VstInt32 j = 0; j < e->numOutputs; ++j) {
            std::memset(&pin, 0, sizeof pin);
            dispatch(e, effGetOutputProperties, j, 0, &pin);
        }
    }
    dispatch(e, effMainsChanged, 0, 1);
    dispatch(e, effSetProgram, 0, 0);
    VstText name;
    vst_get_text(e, effGetProgramName, 0, 0, name);
    if (told_blocksize) *told_blocksize = blocksize;
    return e;
}

VstIntPtr VSTCALLBACK vst_host_callback(AEffect* effect, VstInt32 opcode, VstInt32, VstIntPtr, void* ptr, float) {
    switch (opcode) {
    case audioMasterVersion: return 2;
    case audioMasterIdle: platform::pause_ms(1); return 0;
    case audioMasterGetSampleRate:
        // Answered by telling the asking plug-in, not by the result.
        if (effect && effect->dispatcher) tell(effect, effSetSampleRate, 0, settings_of(effect).rate());
        return 0;
    case audioMasterGetBlockSize:
        if (effect && effect->dispatcher) tell(effect, effSetBlockSize, settings_of(effect).block(), 0.0f);
        return 0;
    case audioMasterCanDo: {
        if (!ptr) return 0;
        const char* feature = static_cast<const char*>(ptr);
        // A diagnostic of the module's output (see diagnostic_printf), not a debugging leftover.
        diagnostic_printf("AUDIOMASTERCANDO  ptr=%s\n", feature);
        return std::strcmp(feature, "sendVstEvents") == 0 || std::strcmp(feature, "sendVstMidiEvent") == 0 ||
               std::strcmp(feature, "supplyIdle") == 0;
    }
    case audioMasterGetLanguage: return kVstLangEnglish;
    case audioMasterGetTime:
        // Made before the piece began: handing it out allocates and waits for nothing.
        return reinterpret_cast<VstIntPtr>(settings_of(effect).transport.now());
    default:
        // Every other request, listed or not, does nothing and answers 0:
        // no latency, vendor or product, events dropped.
        return 0;
    }
}

int vst_set_program(AEffect* effect, VstInt32 program) {
    // Both lines are diagnostics of the module's output (see diagnostic_printf).
    diagnostic_printf("vst_set_program called, setting to program %d\n", program);
    dispatch(effect, effSetProgram, 0, program);
    VstText name;
    vst_get_text(effect, effGetProgramName, 0, program, name);
    diagnostic_printf("PROGRAM NAME = %.*s\n", text_length(name), name);
    return 0;
}

VstInstance::VstInstance(AEffect* effect, VstInt32 told_blocksize, std::unique_ptr<VstSettings> settings)
    : effect_(effect), settings_(std::move(settings)) {
    if (!settings_) settings_ = std::make_unique<VstSettings>();
    settings_->told.store(told_blocksize, std::memory_order_relaxed);
    // One loaded without a record is answered from this one from now on (it
    // follows the defaults as before), so the time it asks is the one its pieces move.
    if (!effect_->resvd2) effect_->resvd2 = reinterpret_cast<VstIntPtr>(settings_.get());
    driver_.follow(settings_.get());
}

void VstInstance::set_pull_tempo(double bpm, VstTimeSignature signature) {
    pull_bpm_ = bpm;
    pull_signature_ = signature;
    pull_current_ = false;
}

bool VstInstance::play(const VstTempo& tempo) {
    pull_current_ = false;
    return settings_->transport.set(tempo.map, tempo.signature, tempo.start);
}

void VstInstance::stop_playing() { settings_->transport.stop(settings_->rate()); }

VstInstance::~VstInstance() {
    leave();
    close();
}

void VstInstance::do_close() {
    // Not while another thread is inside the plug-in: a holder of the lock never
    // waits for anything of ours, so waiting here cannot deadlock.
    std::lock_guard<std::mutex> hold(mutex_);
    // From here on a plug-in asking is answered from the defaults: its record
    // goes with the instance, and its threads may outlive effClose.
    if (effect_->resvd2 == reinterpret_cast<VstIntPtr>(settings_.get())) effect_->resvd2 = 0;
    // Switched on since load (a change of block size switches it straight back on).
    dispatch(effect_, effMainsChanged, 0, 0);
    dispatch(effect_, effClose);
}

void VstInstance::ensure_told(VstInt32 frames) {
    // Switched off and on around the change, as the interface wants.
    const VstInt32 told = told_blocksize();
    if (frames <= told || told >= kMaxToldBlocksize || settings_->own_block()) return;
    frames = std::min(frames, kMaxToldBlocksize);
    dispatch(effect_, effMainsChanged, 0, 0);
    tell(effect_, effSetBlockSize, frames, 0.0f);
    dispatch(effect_, effMainsChanged, 0, 1);
    settings_->told.store(frames, std::memory_order_relaxed);
}

void VstInstance::set_samplerate(float rate) {
    if (rate > 0.0f) settings_->samplerate.store(rate, std::memory_order_relaxed);
    dispatch(effect_, effMainsChanged, 0, 0);
    tell(effect_, effSetSampleRate, 0, settings_->rate());
    dispatch(effect_, effMainsChanged, 0, 1);
}

void VstInstance::set_block_size(VstInt32 frames) {
    if (frames > 0) settings_->blocksize.store(std::min(frames, kMaxOwnBlocksize), std::memory_order_relaxed);
    const VstInt32 told = settings_->block();
    settings_->told.store(told, std::memory_order_relaxed);
    dispatch(effect_, effMainsChanged, 0, 0);
    tell(effect_, effSetBlockSize, told, 0.0f);
    dispatch(effect_, effMainsChanged, 0, 1);
}

void VstInstance::restart() {
    dispatch(effect_, effMainsChanged, 0, 0);
    dispatch(effect_, effMainsChanged, 0, 1);
}

// One plug-in call of at most told_blocksize() frames, the block fed to the first two inputs.
void VstInstance::run(const float* input, float* out1, float* out2, VstInt32 frames, VstOutputs mode) {
    const float* const inputs[2] = {input, input};
    float* const outputs[2] = {out1, out2};
    VstPiece piece;
    piece.inputs = inputs;
    piece.inputs_given = 2;
    piece.input_frames = frames;
    piece.outputs = outputs;
    piece.outputs_given = 2;
    piece.frames = frames;
    piece.mode = mode;
    driver_.run(effect_, piece);
}

int vst_send_midi(VstInstance& instance, VstInt32 channel, VstInt32 pitch, VstInt32, VstInt32 velocity) {
    AEffect* e = instance.effect();
    if (!e) return 0;
    // A block size raised since load is told before the note, which may sit that far in.
    const VstInt32 blocksize = instance.settings().own_block() ? instance.told_blocksize()
                                                               : instance.settings().default_block();
    instance.ensure_told(blocksize);
    dispatch(e, effGetVstVersion);
    if (instance.midi_pending_ == kMaxPendingMidi) {
        // The plug-in consumes what it holds in a zero-frame call; then the blocks are free.
        if (vst_drivable(e) && instance.driver_.prepare(e, 1)) {
            float none[1] = {0.0f};
            instance.run(none, none, none, 0, VstOutputs::kAdd);
        }
        instance.release_events();
    }
    if (instance.midi_pending_ == instance.midi_blocks_.size()) {
        try {
            instance.midi_blocks_.push_back(std::make_unique<VstInstance::MidiBlock>());
        } catch (const std::bad_alloc&) {
            return 0;  // the note is dropped, nothing else changes
        }
    }
    VstInstance::MidiBlock& block = *instance.midi_blocks_[instance.midi_pending_++];
    std::memset(&block, 0, sizeof block);
    block.events.numEvents = 1;
    block.events.events[0] = reinterpret_cast<VstEvent*>(&block.midi);
    VstMidiEvent& m = block.midi;
    m.type = kVstMidiType;
    m.byteSize = sizeof(VstMidiEvent);
    m.deltaFrames = std::max<VstInt32>(0, std::min(kMidiDeltaFrames, blocksize - 1));
    const VstInt32 status = (channel - 1) | (velocity != 0 ? 0x90 : 0x80);
    m.midiData[0] = static_cast<char>(status & 0xFF);
    m.midiData[1] = static_cast<char>(pitch & 0xFF);
    m.midiData[2] = static_cast<char>(velocity & 0xFF);
    dispatch(e, effProcessEvents, 0, 0, &block.events);
    return 0;
}

bool vst_process(VstInstance& instance, const float* input, float* out1, float* out2, VstInt32 frames,
                 VstInt32 enabled, VstOutputs mode) {
    AEffect* e = instance.effect();
    if (frames < 0) frames = 0;
    // The pull chain plays at the device's position, else where its last block ended.
    const long long at = PullPosition::now() >= 0 ? PullPosition::now() : instance.pull_position_;
    instance.pull_position_ = at + frames;
    if (!enabled || !e || !vst_drivable(e)) {
        // Bypass: the block unchanged on both outputs; the plug-in is not called.
        const std::size_t bytes = static_cast<std::size_t>(frames) * sizeof(float);
        std::memmove(out1, input, bytes);
        if (out2) std::memmove(out2, input, bytes);
        return true;
    }
    instance.ensure_told(frames);
    VstTransport& transport = instance.settings_->transport;
    if (instance.pull_current_) {
        transport.locate(at);
    } else {
        transport.set(instance.pull_bpm_, instance.pull_signature_, at);
        instance.pull_current_ = true;
    }
    const VstInt32 piece = std::max<VstInt32>(instance.told_blocksize(), 1);
    VstInt32 done = 0;
    do {
        const VstInt32 n = std::min(piece, frames - done);
        // The counts are read again between pieces: a plug-in may change them inside one.
        if (!instance.driver_.prepare(e, std::min(frames, piece))) return false;
        instance.run(input + done, out1 + done, out2 ? out2 + done : nullptr, n, mode);
        done += n;
    } while (done < frames);
    instance.release_events();
    return true;
}

}  // namespace sondrel
