// A VST3 audio effect as a Processor: its component and edit controller (one
// object or two, connected through their connection points), driven offline
// in 32-bit samples at the rate and largest block prepare() gives. Never
// touches Python.
//
// - Buses: the first main audio input and output carry the layout (mono and
//   stereo ones are asked for as such); auxiliary buses are switched off and
//   handed silence and scratch space; the first event input takes the notes.
// - Switched on (setActive, setProcessing) once by prepare(), not per piece.
// - Parameters are the controller's that are not hidden, in its order,
//   normalised. set_param goes to the controller at once and to the processor
//   as a point at offset 0 of the next piece; the controller's edits
//   (performEdit) likewise; what the processor changes shows in get_param and
//   reaches the controller between pieces. A restart asked for (latency,
//   values, titles) is taken at the next call between pieces.
// - State: "V3ST", then the component's state and the controller's, each as
//   a 32-bit little-endian byte count and the bytes. A plug-in that is one
//   object has one state: its controller's part is empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/formats/vst3/vst3_host_objects.h"
#include "native/formats/vst3/vst3_module.h"
#include "native/processor/processor.h"
#include "vst3/vst3.h"

namespace sondrel {

extern const char kErrVst3NotInstantiated[];  // "VST3 plug-in could not be instantiated"
extern const char kErrVst3NoProcessor[];      // "VST3 plug-in has no audio processor"
extern const char kErrVst3NoController[];     // "VST3 plug-in has no edit controller"
extern const char kErrVst3No32Bit[];          // "VST3 plug-in cannot process 32-bit samples"

// The state's first four bytes.
constexpr char kVst3StateTag[] = "V3ST";

class Vst3Processor : public Processor {
public:
    // The chosen class of the module at path, initialized and connected, its
    // buses arranged; null with *error set to a message of the loader's or above.
    static std::unique_ptr<Vst3Processor> create(const std::string& path, const Vst3Choice& choice,
                                                 const char** error, std::string* detail = nullptr);
    ~Vst3Processor() override;
    Vst3Processor(const Vst3Processor&) = delete;
    Vst3Processor& operator=(const Vst3Processor&) = delete;

    const Vst3Class& plugin_class() const { return class_; }
    // Whether component and controller are one object.
    bool single_object() const { return single_; }

    bool prepare(double rate, std::int32_t largest_block) override;
    ChannelLayout layout() const override { return layout_; }
    std::int64_t latency() override;
    std::int64_t tail() override;
    void reset() override;
    void process(const ProcessCall& call) override;

    std::int32_t param_count() const override { return board_.count(); }
    ParamInfo param_info(std::int32_t index) override;
    float get_param(std::int32_t index) override;
    void set_param(std::int32_t index, float value) override;
    double to_plain(std::int32_t index, float normalised) override;
    float from_plain(std::int32_t index, double plain) override;
    std::string param_display(std::int32_t index) override;
    bool param_from_text(std::int32_t index, const char* text, float* value) override;
    // The parameter's flags (vst3::kParamIsReadOnly, kParamIsBypass, ...).
    std::int32_t param_flags(std::int32_t index);

    Bytes get_state() override;
    std::string set_state(const Bytes& data) override;

    bool queue_event(const TimedEvent& event) override;
    PluginFacts facts() override;

private:
    // One side's audio buses: their arrangements and the channel pointers handed over.
    struct Buses {
        std::vector<vst3::AudioBusBuffers> buffers;
        std::vector<std::vector<float*>> channels;
        std::int32_t main = -1;  // the main bus's index, -1: none
    };

    Vst3Processor(std::shared_ptr<Vst3Module> module, const Vst3Class& plugin_class);
    bool start(const char** error);
    void arrange_buses();
    void read_params();
    // What the plug-in asked for or changed since the last call between pieces.
    void settle();
    void point_buses(const float* const * inputs, float* const * outputs);
    void flush_params();
    void run(std::int32_t frames);
    void switch_off();
    void switch_on();
    void add_event(const TimedEvent& event, std::int32_t offset);

    std::shared_ptr<Vst3Module> module_;
    Vst3Class class_;
    vst3::IComponent* component_ = nullptr;
    vst3::IAudioProcessor* processor_ = nullptr;
    vst3::IEditController* controller_ = nullptr;
    vst3::IConnectionPoint* component_point_ = nullptr;
    vst3::IConnectionPoint* controller_point_ = nullptr;
    bool single_ = false, component_ready_ = false, controller_ready_ = false;
    bool active_ = false, prepared_ = false;

    ParamBoard board_;
    ComponentHandler handler_{board_};
    std::vector<vst3::ParameterInfo> infos_;

    ChannelLayout layout_;
    Buses inputs_, outputs_;
    std::int32_t event_bus_ = -1;
    double rate_ = 44100.0;
    std::int32_t largest_block_ = 0;
    std::vector<float> silence_, scratch_;

    ParamChanges in_changes_, out_changes_;
    EventList in_events_, out_events_;
    // Notes queued between pieces, for the next one (never beyond the room reserved).
    std::vector<TimedEvent> queued_;
    vst3::ProcessContext context_{};
    std::int64_t frames_done_ = 0;
};

}  // namespace sondrel
