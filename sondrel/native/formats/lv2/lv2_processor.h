// An LV2 plug-in, hosted with lilv, as the host drives any plug-in: its audio
// ports are the channels, its control inputs the parameters, MIDI and the
// transport go to the atom inputs that take them, its state goes through the
// state interface. Never touches Python.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/state/state.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "native/formats/lv2/lv2_host_features.h"
#include "native/formats/lv2/lv2_ports.h"
#include "native/formats/lv2/lv2_worker.h"
#include "native/processor/processor.h"

namespace sondrel {

struct Lv2State;
class UridMap;

class Lv2Processor final : public Processor {
public:
    // The plug-in of that URI, on the LV2 path or in the bundle folder given
    // (whose only plug-in needs no URI), made for that rate and largest block
    // and switched on. Null with *error naming what is missing: the URI, the
    // bundle, the feature or option the host lacks.
    static std::unique_ptr<Lv2Processor> load(const std::string& uri, const std::string& bundle, std::string* error,
                                              double rate = 44100.0, std::int32_t largest_block = 512);
    ~Lv2Processor() override;

    bool prepare(double rate, std::int32_t largest_block) override;
    ChannelLayout layout() const override;
    std::int64_t latency() override;
    std::int64_t tail() override { return 0; }  // LV2 does not say
    void reset() override;
    void process(const ProcessCall& call) override;

    std::int32_t param_count() const override { return static_cast<std::int32_t>(params_.size()); }
    ParamInfo param_info(std::int32_t index) override;
    float get_param(std::int32_t index) override;
    void set_param(std::int32_t index, float value) override;
    double to_plain(std::int32_t index, float normalised) override;
    float from_plain(std::int32_t index, double plain) override;
    std::string param_display(std::int32_t index) override;
    bool param_from_text(std::int32_t index, const char* text, float* value) override;

    Bytes get_state() override;
    std::string set_state(const Bytes& data) override;
    bool queue_event(const TimedEvent& event) override;
    PluginFacts facts() override;

    // The parameter whose port has that symbol or name; -1: none.
    std::int32_t param_index(const std::string& symbol_or_name) const;
    // The control outputs as of the last piece: symbol and value.
    std::vector<std::pair<std::string, float>> control_outputs() const;

private:
    Lv2Processor(const LilvPlugin* plugin, std::vector<Lv2Port> ports);
    static void set_port_value(const char* symbol, void* self, const void* value, std::uint32_t size,
                               std::uint32_t type);
    bool instantiate(double rate, std::int32_t largest_block);
    void activate();
    void release();
    void begin_sequences();
    void end_sequences();
    void run_piece(EventSpan events, const TimeInfo* time, std::int32_t frames);
    void process_in_blocks(const ProcessCall& call, std::int32_t frames);
    TimeInfo time_at(const TimeInfo* time, std::int32_t offset);
    void hold(const TimedEvent& event, std::int32_t shift);
    void write_events(EventSpan events, const TimeInfo* time, std::int32_t frames);
    void append_midi(LV2_Atom_Sequence* sequence, std::uint32_t bytes, const TimedEvent& event,
                     std::int32_t frames);
    void write_time(const TimeInfo* time, LV2_Atom_Sequence* sequence);
    void run(std::int32_t frames);
    void measure_latency();
    std::string restore(const Lv2State& state);

    const LilvPlugin* plugin_;
    std::string uri_, name_, vendor_;
    long long version_ = 0;
    UridMap& urids_;
    std::vector<Lv2Port> ports_;
    std::vector<float> controls_;  // a value per port; audio, CV and atom ports ignore theirs
    std::vector<std::uint32_t> audio_in_, audio_out_, params_, cv_, atom_in_, atom_out_;
    std::int32_t midi_port_ = -1, time_port_ = -1, latency_port_ = -1;  // port indices
    bool in_place_broken_ = false;

    Lv2Worker worker_;
    Lv2HostFeatures features_;
    LilvInstance* instance_ = nullptr;
    const LV2_State_Interface* state_ = nullptr;
    double rate_ = 0.0;
    std::int32_t block_ = 0;
    bool active_ = false;
    bool fresh_ = true;      // no audio since it was switched on: a silent run cannot lose any
    bool measured_ = false;  // its latency port was read on silence since the controls last changed

    std::vector<std::vector<float>> cv_buffers_, input_copies_;
    std::vector<std::vector<std::uint64_t>> atom_buffers_;  // per entry of atom_in_ then atom_out_, 8-byte aligned
    std::vector<float> silence_, scratch_;                  // an unconnected input, an output nobody reads

    LV2_Atom_Forge forge_;
    struct {
        LV2_URID chunk, sequence, midi, position, frame, speed, bpm, bar, bar_beat, beat, beat_unit, beats_per_bar;
    } ids_;
    // What the plug-in was last told of the transport; it hears again when that changes.
    bool time_told_ = false;
    TimeInfo last_time_;

    // Notes queued between pieces, their SysEx bytes copied beside them.
    std::vector<TimedEvent> queued_;
    std::vector<unsigned char> queued_sysex_;
    std::size_t queued_count_ = 0, queued_sysex_used_ = 0;

    // A plug-in that requires every run of one length (or a power of two)
    // runs in blocks of fixed_block_ frames, gathered from the pieces: its
    // output comes that much later, which latency() adds.
    bool fixed_blocks_ = false;
    std::int32_t fixed_block_ = 0, fill_ = 0;  // 0: it runs the pieces as they come
    std::vector<std::vector<float>> fifo_in_, fifo_out_;
    TimeInfo block_time_;  // where the transport stood at the block's first frame (rate 0: no transport)
    bool jump_pending_ = false;
    std::vector<TimedEvent> held_;  // the block's notes, SysEx bytes copied beside them
    std::vector<unsigned char> held_sysex_;
    std::size_t held_count_ = 0, held_sysex_used_ = 0;
};

}  // namespace sondrel
