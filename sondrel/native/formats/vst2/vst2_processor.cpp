#include "native/formats/vst2/vst2_processor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <typeinfo>

#include "native/formats/vst2/isolated_proxy.h"
#include "native/formats/vst2/vst2_facts.h"
#include "native/formats/vst2/vst2_params.h"
#include "native/formats/vst2/vst2_presets.h"

namespace sondrel {

namespace {

// Notes sent without processing in between: at this many the plug-in gets a
// zero-frame processing call, after which the event blocks are reused.
constexpr std::size_t kMaxPendingMidi = 1024;

VstIntPtr dispatch(AEffect* e, VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                   float opt = 0.0f) {
    return vst_dispatch(e, opcode, index, value, ptr, opt);
}

}  // namespace

Vst2Processor::Vst2Processor(AEffect* effect, VstSettings* settings)
    : effect_(effect), settings_(settings), isolated_(isolated_is_proxy(effect)) {
    // One loaded without a record is answered from this one from now on (it
    // follows the defaults as before), so the time it asks is the one its pieces move.
    if (!effect_->resvd2) effect_->resvd2 = reinterpret_cast<VstIntPtr>(settings_);
}

void Vst2Processor::close() {
    // From here on a plug-in asking is answered from the defaults: its record
    // goes with the instance, and its threads may outlive effClose.
    if (settings_ && effect_->resvd2 == reinterpret_cast<VstIntPtr>(settings_)) effect_->resvd2 = 0;
    // Switched on since load (a change of block size switches it straight back on).
    dispatch(effect_, effMainsChanged, 0, 0);
    dispatch(effect_, effClose);
}

bool Vst2Processor::prepare(double rate, std::int32_t largest_block) {
    // Switched off and on around the change, as the interface wants.
    dispatch(effect_, effMainsChanged, 0, 0);
    if (rate > 0.0) vst_tell(effect_, effSetSampleRate, 0, static_cast<float>(rate));
    if (largest_block > 0) vst_tell(effect_, effSetBlockSize, largest_block, 0.0f);
    dispatch(effect_, effMainsChanged, 0, 1);
    return true;
}

bool Vst2Processor::prepare_events(std::size_t count) {
    try {
        if (midi_.size() < count) midi_.resize(count);
        if (sysex_.size() < count) sysex_.resize(count);
        // The struct declares two pointers; the block has room for all.
        const std::size_t bytes = sizeof(VstEvents) + std::max<std::size_t>(count, 2) * sizeof(VstEvent*);
        const std::size_t words = (bytes + sizeof(VstIntPtr) - 1) / sizeof(VstIntPtr);
        if (event_block_.size() < words) event_block_.resize(words);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

ChannelLayout Vst2Processor::layout() const {
    return ChannelLayout{vst_channels(effect_->numInputs), vst_channels(effect_->numOutputs)};
}

std::int64_t Vst2Processor::tail() { return dispatch(effect_, effGetTailSize); }

void Vst2Processor::reset() {
    dispatch(effect_, effMainsChanged, 0, 0);
    dispatch(effect_, effMainsChanged, 0, 1);
}

void Vst2Processor::process(const ProcessCall& call) {
    // The time of this piece, which the plug-in may ask from its events on.
    if (call.time && settings_) settings_->time.publish(*call.time);
    const std::size_t count = std::min(call.events.count, midi_.size());
    if (count > 0) {
        auto* list = reinterpret_cast<VstEvents*>(event_block_.data());
        VstEvent** slots = list->events;  // past the declared two: the block has room
        for (std::size_t k = 0; k < count; ++k) {
            const TimedEvent& event = call.events.events[k];
            if (event.size == 0) {
                VstMidiSysexEvent& x = sysex_[k];
                std::memset(&x, 0, sizeof x);
                x.type = kVstSysExType;
                x.byteSize = sizeof(VstMidiSysexEvent);
                x.deltaFrames = event.frame;
                x.dumpBytes = static_cast<VstInt32>(event.sysex_size);
                x.sysexDump = reinterpret_cast<char*>(const_cast<unsigned char*>(event.sysex));
                slots[k] = reinterpret_cast<VstEvent*>(&x);
            } else {
                VstMidiEvent& m = midi_[k];
                std::memset(&m, 0, sizeof m);
                m.type = kVstMidiType;
                m.byteSize = sizeof(VstMidiEvent);
                m.deltaFrames = event.frame;
                for (unsigned b = 0; b < event.size && b < 3; ++b) m.midiData[b] = static_cast<char>(event.data[b]);
                slots[k] = reinterpret_cast<VstEvent*>(&m);
            }
        }
        list->numEvents = static_cast<VstInt32>(count);
        dispatch(effect_, effProcessEvents, 0, 0, list);
    }
    const bool replacing = entry_ == Vst2Entry::best ? vst_replaces(effect_) : entry_ == Vst2Entry::replacing;
    AEffectProcessProc entry = replacing ? effect_->processReplacing : effect_->process;
    // The accumulating entry adds into its outputs: they start silent.
    if (!replacing)
        for (VstInt32 j = 0; j < vst_channels(effect_->numOutputs); ++j)
            std::memset(call.outputs[j], 0, static_cast<std::size_t>(std::max(call.frames, 0)) * sizeof(float));
    if (entry) {
        const CallerFpEnv keep;  // the caller's floating-point mode, whatever the plug-in sets
        entry(effect_, const_cast<float**>(call.inputs), const_cast<float**>(call.outputs), call.frames);
    }
    // Notes sent before this call are consumed by it.
    midi_pending_ = 0;
}

ParamInfo Vst2Processor::param_info(std::int32_t index) {
    ParamInfo info;
    info.name = vst_param_name(effect_, index);
    info.label = vst_param_label(effect_, index);
    return info;
}

void Vst2Processor::set_params(const ParamChange* changes, std::size_t count) {
    if (count == 0 || !effect_->setParameter) return;
    const CallerFpEnv keep;  // once for all of them
    for (std::size_t i = 0; i < count; ++i) effect_->setParameter(effect_, changes[i].index, changes[i].value);
}

std::string Vst2Processor::param_display(std::int32_t index) { return vst_param_display(effect_, index); }

bool Vst2Processor::param_from_text(std::int32_t index, const char* text, float*) {
    vst_param_from_text(effect_, index, text);
    return false;
}

std::int32_t Vst2Processor::program() { return static_cast<std::int32_t>(dispatch(effect_, effGetProgram)); }

void Vst2Processor::set_program(std::int32_t index) { dispatch(effect_, effSetProgram, 0, index); }

std::string Vst2Processor::program_name(std::int32_t index) {
    VstText name;
    vst_get_text(effect_, effGetProgramName, 0, index, name);
    return std::string(name, strnlen(name, kVstTextSize));
}

Bytes Vst2Processor::get_state() { return vst_get_state(effect_); }

std::string Vst2Processor::set_state(const Bytes& data) { return vst_set_state(effect_, data); }

void Vst2Processor::flush_notes() {
    if (!vst_drivable(effect_)) return;
    // The plug-in consumes what it holds in a zero-frame call; then the blocks are free.
    const auto in = static_cast<std::size_t>(std::max<VstInt32>(vst_channels(effect_->numInputs), 2));
    const auto out = static_cast<std::size_t>(std::max<VstInt32>(vst_channels(effect_->numOutputs), 2));
    try {
        float none[1] = {0.0f};
        std::vector<float*> inputs(in, none), outputs(out, none);
        const bool replacing = vst_replaces(effect_);
        AEffectProcessProc entry = replacing ? effect_->processReplacing : effect_->process;
        const CallerFpEnv keep;
        if (entry) entry(effect_, inputs.data(), outputs.data(), 0);
    } catch (const std::bad_alloc&) {
        return;  // the notes stay held; the blocks are let go all the same
    }
}

bool Vst2Processor::queue_event(const TimedEvent& event) {
    dispatch(effect_, effGetVstVersion);
    if (midi_pending_ == kMaxPendingMidi) {
        flush_notes();
        midi_pending_ = 0;
    }
    if (midi_pending_ == midi_blocks_.size()) {
        try {
            midi_blocks_.push_back(std::make_unique<MidiBlock>());
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // cppcheck-suppress containerOutOfBounds ; a block was added above when none was free
    MidiBlock& block = *midi_blocks_[midi_pending_++];
    std::memset(&block, 0, sizeof block);
    block.events.numEvents = 1;
    block.events.events[0] = reinterpret_cast<VstEvent*>(&block.midi);
    VstMidiEvent& m = block.midi;
    m.type = kVstMidiType;
    m.byteSize = sizeof(VstMidiEvent);
    m.deltaFrames = event.frame;
    for (unsigned b = 0; b < event.size && b < 3; ++b) m.midiData[b] = static_cast<char>(event.data[b]);
    dispatch(effect_, effProcessEvents, 0, 0, &block.events);
    return true;
}

PluginFacts Vst2Processor::facts() { return vst_plugin_facts(effect_); }

const ProcessorFailure* Vst2Processor::failure() const {
    // Only ever compared with null: the reason is the proxy's (isolated_failure).
    return isolated_ ? reinterpret_cast<const ProcessorFailure*>(isolated_failure(effect_)) : nullptr;
}

SpanRunner* Vst2Processor::spans() { return isolated_ ? isolated_span_runner(effect_) : nullptr; }

std::unique_ptr<PluginInstance> vst2_instance(AEffect* effect, VstInt32 told_blocksize,
                                              std::unique_ptr<VstSettings> settings) {
    const VstIntPtr held = effect->resvd2;
    try {
        if (!settings) settings = std::make_unique<VstSettings>();
        auto processor = std::make_unique<Vst2Processor>(effect, settings.get());
        std::shared_ptr<Settings> record(std::move(settings));
        return std::make_unique<PluginInstance>(std::move(processor), told_blocksize, std::move(record));
    } catch (const std::bad_alloc&) {
        effect->resvd2 = held;  // not left pointing at a record that went
        return nullptr;
    }
}

AEffect* vst2_effect(const PluginInstance& instance) {
    const Processor* p = instance.processor();
    // The type compared, not cast to: the binding asks several times a pull.
    return p && typeid(*p) == typeid(Vst2Processor) ? static_cast<const Vst2Processor*>(p)->effect() : nullptr;
}

}  // namespace sondrel
