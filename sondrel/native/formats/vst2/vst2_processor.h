// A VST 2 plug-in as a Processor: its AEffect driven through the binary
// interface, a real plug-in's or an isolated one's proxy. It builds the
// VstEvents blocks of each piece and of live notes, publishes each piece's
// time as the VstTimeInfo the host callback answers with, and picks
// processReplacing or process. Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "native/host/plugin_instance.h"
#include "native/formats/vst2/vst2_loader.h"
#include "native/processor/processor.h"

namespace sondrel {

// Which processing entry a piece calls.
enum class Vst2Entry {
    best,          // processReplacing where the plug-in can, else process
    replacing,     // processReplacing
    accumulating,  // process
};

class Vst2Processor final : public Processor {
public:
    // settings: the record the plug-in was loaded with, which it is answered
    // from; it outlives the processor's last call (null: a driver that hands
    // no time, whose plug-in is answered from elsewhere).
    Vst2Processor(AEffect* effect, VstSettings* settings);

    AEffect* effect() const { return effect_; }
    // The entry pieces call from now on (a host process calls the one its parent called).
    void set_entry(Vst2Entry entry) { entry_ = entry; }

    bool prepare(double rate, std::int32_t largest_block) override;
    bool prepare_events(std::size_t count) override;
    ChannelLayout layout() const override;
    std::int64_t latency() override { return effect_->initialDelay; }
    std::int64_t tail() override;
    void reset() override;
    bool drivable() const override { return vst_drivable(effect_); }
    void process(const ProcessCall& call) override;

    std::int32_t param_count() const override { return effect_->numParams; }
    ParamInfo param_info(std::int32_t index) override;
    float get_param(std::int32_t index) override { return vst_get_parameter(effect_, index); }
    void set_param(std::int32_t index, float value) override { vst_set_parameter(effect_, index, value); }
    // One setParameter a change, in order, as set_param makes them.
    void set_params(const ParamChange* changes, std::size_t count) override;
    std::string param_display(std::int32_t index) override;
    // effString2Parameter, which sets the parameter itself: false, the display tells.
    bool param_from_text(std::int32_t index, const char* text, float* value) override;

    std::int32_t program_count() const override { return effect_->numPrograms; }
    std::int32_t program() override;
    void set_program(std::int32_t index) override;
    std::string program_name(std::int32_t index) override;

    Bytes get_state() override;
    std::string set_state(const Bytes& data) override;
    bool queue_event(const TimedEvent& event) override;
    void set_time(const TimeInfo& time) override {
        if (settings_) settings_->time.publish(time);
    }
    PluginFacts facts() override;
    const ProcessorFailure* failure() const override;
    // An isolated one's jobs run in its host process.
    SpanRunner* spans() override;
    void close() override;

private:
    struct MidiBlock {
        VstEvents events;
        VstMidiEvent midi;
    };
    // The zero-frame processing call after which the plug-in holds no notes.
    void flush_notes();

    AEffect* effect_;
    VstSettings* settings_;
    bool isolated_;
    Vst2Entry entry_ = Vst2Entry::best;
    // A render's events of one piece: room for as many as prepare_events said.
    std::vector<VstMidiEvent> midi_;
    std::vector<VstMidiSysexEvent> sysex_;
    std::vector<VstIntPtr> event_block_;
    // Event blocks of live notes stay valid until the plug-in's next processing
    // call, then are reused; a zero-frame call hands over a full pool.
    std::vector<std::unique_ptr<MidiBlock>> midi_blocks_;
    std::size_t midi_pending_ = 0;
};

// A loaded plug-in's instance over its processor; null when memory ran out.
// settings: what it was loaded with (null: made here, following the defaults).
std::unique_ptr<PluginInstance> vst2_instance(AEffect* effect, VstInt32 told_blocksize,
                                              std::unique_ptr<VstSettings> settings = nullptr);

// The AEffect of an instance's VST 2 processor; null for another format, or once closed.
AEffect* vst2_effect(const PluginInstance& instance);

}  // namespace sondrel
