/*
 * Runs one LV2 plug-in instance: loads it, connects its ports to buffers, feeds it audio, MIDI and
 * transport position, and saves and restores its state. load builds the processor, instantiates
 * and activates it; prepare swaps the instance for a new one when the rate or block length
 * changes. process either connects the caller's buffers directly or, for a plug-in that requires
 * fixed blocks, gathers audio into blocks; both ways end in run_piece. Control values live in
 * controls_, which the plug-in reads and writes through connected pointers, so that array must
 * keep its place.
 */
#include "native/formats/lv2/lv2_processor.h"

#include <lv2/atom/atom.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "native/formats/lv2/lv2_state.h"
#include "native/formats/lv2/lv2_world.h"

namespace sondrel {

namespace {

// Each atom port's buffer: at least what the plug-in asks (rsz:minimumSize),
// and room for a piece's notes with a SysEx dump among them.
constexpr std::uint32_t kAtomBytes = 2 * kMaxSysexBytes;
// Notes queued between pieces, and the SysEx bytes they may carry.
constexpr std::size_t kQueuedEvents = 1024;
constexpr std::size_t kQueuedSysexBytes = 2 * kMaxSysexBytes;
// Silent runs at most while a plug-in's latency port settles.
constexpr int kLatencyRuns = 8;

// For nodes that lilv hands over to the caller: the text is copied before the node is freed.
std::string node_text_free(LilvNode* node) {
    std::string text = node && lilv_node_as_string(node) ? lilv_node_as_string(node) : "";
    lilv_node_free(node);
    return text;
}

// The first value if it is an integer, otherwise 0.
long long plugin_int(const LilvPlugin* plugin, const LilvNode* predicate) {
    LilvNodes* values = lilv_plugin_get_value(plugin, predicate);
    long long v = values && lilv_nodes_size(values) > 0 && lilv_node_is_int(lilv_nodes_get_first(values))
                      ? lilv_node_as_int(lilv_nodes_get_first(values))
                      : 0;
    lilv_nodes_free(values);
    return v;
}

// Events in an atom sequence start on 8-byte boundaries, so sizes round up: 3 becomes 8, 8 stays
// 8, 9 becomes 16.
std::uint32_t padded(std::uint32_t size) { return (size + 7u) & ~7u; }

// In order of frames, those of one frame kept in their order (a note's off
// before its next on); insertion, as it allocates nothing.
void sort_by_frame(TimedEvent* events, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        TimedEvent event = events[i];
        std::size_t j = i;
        // The strict comparison stops at an equal frame, which is what keeps ties in their order.
        for (; j > 0 && events[j - 1].frame > event.frame; --j) events[j] = events[j - 1];
        events[j] = event;
    }
}

// The buffer of an atom input, by port index.
std::uint64_t* atom_input(std::vector<std::vector<std::uint64_t>>& buffers,
                          const std::vector<std::uint32_t>& inputs, std::int32_t port, std::uint32_t* bytes) {
    // buffers holds the inputs' buffers first, in the order of inputs, so i serves for both. A
    // port of -1, for none, matches nothing and gives null, with *bytes untouched.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (static_cast<std::int32_t>(inputs[i]) == port) {
            *bytes = static_cast<std::uint32_t>(buffers[i].size() * 8);
            return buffers[i].data();
        }
    }
    return nullptr;
}

}  // namespace

// Returns an active processor, or null with *error set. The world's lock is held throughout, as
// describe_ports and the other lilv lookups here need it.
std::unique_ptr<Lv2Processor> Lv2Processor::load(const std::string& uri, const std::string& bundle,
                                                 std::string* error, double rate, std::int32_t largest_block) {
    Lv2World& world = Lv2World::get();
    std::lock_guard<std::mutex> lock(world.mutex());
    const LilvPlugin* plugin = world.find(uri, bundle, error);
    if (!plugin) return nullptr;
    const std::string name = lilv_node_as_uri(lilv_plugin_get_uri(plugin));
    const std::string refused = "the LV2 plug-in " + name;

    std::vector<Lv2Port> ports = describe_ports(plugin, world.nodes());
    // An optional port of an unknown kind is accepted, because instantiate connects it to null.
    auto unknown = std::find_if(ports.begin(), ports.end(), [](const Lv2Port& port) {
        return port.kind == Lv2PortKind::unknown && !port.optional;
    });
    if (unknown != ports.end()) {
        *error = refused + " has a port of a kind this host does not know: " + unknown->symbol;
        return nullptr;
    }
    // Made before the requirements are checked because the checks ask its features_. If one fails,
    // the destructor finds no instance and has nothing to release.
    std::unique_ptr<Lv2Processor> processor(new Lv2Processor(plugin, std::move(ports)));
    // The first feature, then the first option, it requires and this host lacks.
    std::string missing;
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    LILV_FOREACH(nodes, i, required) {
        const char* feature = lilv_node_as_uri(lilv_nodes_get(required, i));
        if (!processor->features_.offers_feature(feature)) {
            missing = " requires the feature " + std::string(feature);
            break;
        }
        // Has to be known before instantiate, which sizes the buffers and picks the features by
        // it.
        if (Lv2HostFeatures::block_rule(feature)) processor->fixed_blocks_ = true;
    }
    lilv_nodes_free(required);
    LilvNodes* options = lilv_world_find_nodes(world.world(), lilv_plugin_get_uri(plugin),
                                               world.nodes().required_option, nullptr);
    LILV_FOREACH(nodes, i, options) {
        const char* option = lilv_node_as_uri(lilv_nodes_get(options, i));
        // A feature already found missing is the one reported, so options are then passed over.
        if (missing.empty() && option && !processor->features_.offers_option(world.urids().map(option))) {
            missing = " requires the option " + std::string(option);
            break;
        }
    }
    lilv_nodes_free(options);
    if (!missing.empty()) {
        *error = refused + missing + ", which this host does not offer";
        return nullptr;
    }
    processor->name_ = node_text_free(lilv_plugin_get_name(plugin));
    processor->vendor_ = node_text_free(lilv_plugin_get_author_name(plugin));
    // Minor and micro version in one number: 2 and 14 give 2014. A missing part counts as 0.
    processor->version_ = plugin_int(plugin, world.nodes().minor_version) * 1000 +
                          plugin_int(plugin, world.nodes().micro_version);
    if (!processor->instantiate(rate, largest_block)) {
        *error = refused + " could not be instantiated";
        return nullptr;
    }
    // Its own description may carry the state it starts in.
    LilvNodes* defaults = lilv_plugin_get_value(plugin, world.nodes().state_state);
    bool has_default = defaults && lilv_nodes_size(defaults) > 0;
    lilv_nodes_free(defaults);
    // Restored between instantiate and activate, the same order prepare uses. Port values arrive
    // through set_port_value, and the plug-in's own properties go to the instance.
    if (has_default) {
        if (LilvState* state = lilv_state_new_from_world(world.world(), world.urids().map_feature(),
                                                         lilv_plugin_get_uri(plugin))) {
            lilv_state_restore(state, processor->instance_, &Lv2Processor::set_port_value, processor.get(), 0,
                               processor->features_.features());
            lilv_state_free(state);
        }
    }
    processor->activate();
    return processor;
}

// Sorts the ports into lists by kind, which the rest of the class walks instead of ports_. The
// event queues get their full size here, so queue_event and hold allocate nothing later.
Lv2Processor::Lv2Processor(const LilvPlugin* plugin, std::vector<Lv2Port> ports)
    : plugin_(plugin),
      uri_(lilv_node_as_uri(lilv_plugin_get_uri(plugin))),
      urids_(Lv2World::get().urids()),
      ports_(std::move(ports)),
      features_(urids_, worker_),
      queued_(kQueuedEvents),
      queued_sysex_(kQueuedSysexBytes),
      held_(kQueuedEvents),
      held_sysex_(kQueuedSysexBytes) {
    // One value for every port, indexed by port number whatever its kind. instantiate hands the
    // plug-in pointers into this array, so it must not be resized while an instance exists.
    controls_.resize(ports_.size());
    for (const auto& port : ports_) {
        controls_[port.index] = port.def;
        bool audio = port.kind == Lv2PortKind::audio, control = port.kind == Lv2PortKind::control;
        if (audio) (port.output ? audio_out_ : audio_in_).push_back(port.index);
        if (control && !port.output) params_.push_back(port.index);
        if (port.kind == Lv2PortKind::cv) cv_.push_back(port.index);
        if (port.kind == Lv2PortKind::atom) (port.output ? atom_out_ : atom_in_).push_back(port.index);
        if (port.kind == Lv2PortKind::atom && !port.output) {
            // With several inputs that take MIDI, the first gets the notes; likewise for the time
            // position. One port may serve as both.
            if (port.midi && midi_port_ < 0) midi_port_ = static_cast<std::int32_t>(port.index);
            if (port.time && time_port_ < 0) time_port_ = static_cast<std::int32_t>(port.index);
        }
    }
    const Lv2Nodes& nodes = Lv2World::get().nodes();
    if (lilv_plugin_has_latency(plugin))
        latency_port_ = static_cast<std::int32_t>(lilv_plugin_get_latency_port_index(plugin));
    in_place_broken_ = lilv_plugin_has_feature(plugin, nodes.in_place_broken);
    lv2_atom_forge_init(&forge_, urids_.map_feature());
    // Filled by position, so this order has to follow the order of the members of ids_.
    ids_ = {urids_.map(LV2_ATOM__Chunk),          urids_.map(LV2_ATOM__Sequence),
            urids_.map(LV2_MIDI__MidiEvent),      urids_.map(LV2_TIME__Position),
            urids_.map(LV2_TIME__frame),          urids_.map(LV2_TIME__speed),
            urids_.map(LV2_TIME__beatsPerMinute), urids_.map(LV2_TIME__bar),
            urids_.map(LV2_TIME__barBeat),        urids_.map(LV2_TIME__beat),
            urids_.map(LV2_TIME__beatUnit),       urids_.map(LV2_TIME__beatsPerBar)};
}

Lv2Processor::~Lv2Processor() { release(); }

// Called by lilv for the port values of a default state. The type and size are both checked before
// the value is read, and a type not handled here is skipped. Control inputs alone are written; a
// symbol that matches none of them changes nothing.
void Lv2Processor::set_port_value(const char* symbol, void* self, const void* value, std::uint32_t size,
                                  std::uint32_t type) {
    auto* processor = static_cast<Lv2Processor*>(self);
    UridMap& urids = processor->urids_;
    double v;
    if (type == urids.map(LV2_ATOM__Float) && size == 4)
        v = *static_cast<const float*>(value);
    else if (type == urids.map(LV2_ATOM__Double) && size == 8)
        v = *static_cast<const double*>(value);
    else if ((type == urids.map(LV2_ATOM__Int) || type == urids.map(LV2_ATOM__Bool)) && size == 4)
        v = *static_cast<const std::int32_t*>(value);
    else if (type == urids.map(LV2_ATOM__Long) && size == 8)
        v = static_cast<double>(*static_cast<const std::int64_t*>(value));
    else
        return;
    for (std::uint32_t index : processor->params_)
        if (processor->ports_[index].symbol == symbol) processor->controls_[index] = static_cast<float>(v);
}

// Sizes the buffers, makes the instance and connects its ports, but does not activate it. An older
// instance must be released first, since the buffers it is connected to are replaced here. False
// means that memory ran out or the plug-in refused.
bool Lv2Processor::instantiate(double rate, std::int32_t largest_block) {
    largest_block = std::max(largest_block, 1);
    // Blocks of its own: a power of two as long as the largest piece at least.
    std::int32_t runs = largest_block;
    if (fixed_blocks_) {
        // A largest piece of 500 frames gives blocks of 512; 512 stays 512.
        runs = 1;
        while (runs < largest_block) runs *= 2;
    }
    try {
        auto frames = static_cast<std::size_t>(runs);
        // The gathering buffers are needed with fixed blocks alone; otherwise the lists stay
        // empty.
        std::size_t fifo_channels = fixed_blocks_ ? 1 : 0;
        fifo_in_.assign(fifo_channels * audio_in_.size(), std::vector<float>(frames, 0.0f));
        fifo_out_.assign(fifo_channels * audio_out_.size(), std::vector<float>(frames, 0.0f));
        cv_buffers_.assign(cv_.size(), std::vector<float>(frames, 0.0f));
        input_copies_.assign(in_place_broken_ ? audio_in_.size() : 0, std::vector<float>(frames, 0.0f));
        silence_.assign(frames, 0.0f);
        scratch_.assign(frames, 0.0f);
        atom_buffers_.clear();
        std::uint32_t sequence_bytes = kAtomBytes;
        // Inputs first, then outputs: atom_input and end_sequences find a port's buffer by this
        // order.
        for (const auto* list : {&atom_in_, &atom_out_}) {
            for (std::uint32_t index : *list) {
                std::uint32_t bytes = std::max(padded(ports_[index].atom_size), kAtomBytes);
                // The sequence size option tells the plug-in the largest of these buffers.
                sequence_bytes = std::max(sequence_bytes, bytes);
                atom_buffers_.emplace_back(bytes / 8, 0);
            }
        }
        // The plug-in reads its options while it is being made, so they are set before the
        // instance.
        features_.set_options(static_cast<float>(rate), runs, static_cast<std::int32_t>(sequence_bytes),
                              fixed_blocks_);
    } catch (const std::bad_alloc&) {
        return false;
    }
    instance_ = lilv_plugin_instantiate(plugin_, rate, features_.features());
    if (!instance_) return false;
    rate_ = rate;
    // block_ keeps the length that was asked for, which prepare compares and process clamps to;
    // fixed_block_ holds the length really run, or 0 when pieces go straight through.
    block_ = largest_block;
    fixed_block_ = fixed_blocks_ ? runs : 0;
    measured_ = false;
    state_ = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
    worker_.attach(static_cast<const LV2_Worker_Interface*>(
                       lilv_instance_get_extension_data(instance_, LV2_WORKER__interface)),
                   lilv_instance_get_handle(instance_));
    std::size_t cv = 0, atom = 0;
    for (const auto& port : ports_) {
        // Audio ports get silence and scratch until process connects real buffers. Atom ports are
        // connected to null here and to their buffers in the loop below, because those are ordered
        // by direction and not by port number.
        void* buffer = nullptr;
        switch (port.kind) {
        case Lv2PortKind::control: buffer = &controls_[port.index]; break;
        case Lv2PortKind::cv: buffer = cv_buffers_[cv++].data(); break;
        case Lv2PortKind::audio: buffer = port.output ? scratch_.data() : silence_.data(); break;
        case Lv2PortKind::atom: break;
        case Lv2PortKind::unknown: break;
        }
        lilv_instance_connect_port(instance_, port.index, buffer);
    }
    for (const auto* list : {&atom_in_, &atom_out_})
        for (std::uint32_t index : *list)
            lilv_instance_connect_port(instance_, index, atom_buffers_[atom++].data());
    return true;
}

// Starts from nothing: no audio gathered, no notes held, silence in the output blocks, and the
// transport position due to be told again. Notes queued by queue_event are kept, so they survive
// the reset after a latency measurement.
void Lv2Processor::activate() {
    lilv_instance_activate(instance_);
    active_ = true;
    fresh_ = true;
    time_told_ = false;
    fill_ = 0;
    held_count_ = held_sysex_used_ = 0;
    for (auto& channel : fifo_out_) std::fill(channel.begin(), channel.end(), 0.0f);
}

// Does nothing without an instance, so it may be called twice. LV2 wants an active instance
// deactivated before it is freed; state_ and the worker's interface came from the instance and go
// with it.
void Lv2Processor::release() {
    if (!instance_) return;
    if (active_) lilv_instance_deactivate(instance_);
    active_ = false;
    lilv_instance_free(instance_);
    instance_ = nullptr;
    state_ = nullptr;
    worker_.attach(nullptr, nullptr);
}

// Returns false when memory for the old state runs out, with the old instance still in place, or
// when the new instance cannot be made, after which process gives silence.
bool Lv2Processor::prepare(double rate, std::int32_t largest_block) {
    // 0: the setting it has (an instance told only its rate, or only its block).
    if (!(rate > 0.0) && rate_ > 0.0) rate = rate_;
    if (largest_block <= 0) largest_block = block_;
    largest_block = std::max(largest_block, 1);
    // The same settings need no new instance; switching it off and on clears what it holds.
    if (instance_ && rate == rate_ && largest_block == block_) {
        reset();
        return true;
    }
    // A new rate or block length means a new instance: it reads both only
    // when made. It takes the old one's state along.
    Bytes saved;
    // Taken before release, since the plug-in's properties can be read from a living instance
    // alone.
    try {
        if (instance_) saved = get_state();
    } catch (const std::bad_alloc&) {
        return false;
    }
    release();
    if (!instantiate(rate, largest_block)) return false;
    // Goes in before activate, as in load. A message of refusal is dropped and the new instance
    // starts without the saved properties.
    if (!saved.empty()) set_state(saved);
    activate();
    return true;
}

ChannelLayout Lv2Processor::layout() const {
    return {static_cast<std::int32_t>(audio_in_.size()), static_cast<std::int32_t>(audio_out_.size())};
}

void Lv2Processor::reset() {
    if (!instance_) return;
    if (active_) lilv_instance_deactivate(instance_);
    activate();
}

// Adds the delay of gathering blocks to what the plug-in reports: blocks of 512 and a reported 64
// make 576, and a negative report counts as 0. It measures only while no audio has gone through
// since activation, because measuring ends in a reset that would cut off a render.
std::int64_t Lv2Processor::latency() {
    if (latency_port_ < 0 || !instance_) return fixed_block_;
    if (fresh_ && !measured_) measure_latency();
    return fixed_block_ +
           std::max<std::int64_t>(0, std::llround(controls_[static_cast<std::size_t>(latency_port_)]));
}

void Lv2Processor::measure_latency() {
    // A plug-in writes its latency when it runs, and some move to a new one
    // over a run or two. Blocks of silence while it holds no audio yet, until
    // two runs agree, then switched off and on: nothing of a render is lost.
    for (std::uint32_t index : audio_in_) lilv_instance_connect_port(instance_, index, silence_.data());
    // An earlier process may have left these ports on the caller's buffers, which the silent runs
    // must not read or write.
    for (std::uint32_t index : audio_out_) lilv_instance_connect_port(instance_, index, scratch_.data());
    // The plug-in writes here during run, through the pointer instantiate connected.
    float& reported = controls_[static_cast<std::size_t>(latency_port_)];
    for (int run_count = 0; run_count < kLatencyRuns; ++run_count) {
        float before = reported;
        begin_sequences();
        end_sequences();
        run(fixed_block_ ? fixed_block_ : block_);
        // The value before the first run is a default or a leftover, so agreement counts from the
        // second run on. Reports of 0, 256 and 256 end the loop after the third run.
        if (run_count > 0 && reported == before) break;
    }
    reset();
    // Keeps later calls from measuring again until set_param, restore or a new instance clears it.
    measured_ = true;
}

// Empties the inputs before every run; otherwise the plug-in would get the last run's events
// again. An empty sequence has the size of its body header, and unit 0 means that events are
// stamped in frames.
void Lv2Processor::begin_sequences() {
    for (std::size_t i = 0; i < atom_in_.size(); ++i) {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atom_buffers_[i].data());
        sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
        sequence->atom.type = ids_.sequence;
        sequence->body.unit = 0;
        sequence->body.pad = 0;
    }
}

void Lv2Processor::end_sequences() {
    // An output's buffer is offered whole, as a chunk of its size.
    for (std::size_t i = 0; i < atom_out_.size(); ++i) {
        // Output buffers follow the inputs' in atom_buffers_.
        auto& buffer = atom_buffers_[atom_in_.size() + i];
        auto* atom = reinterpret_cast<LV2_Atom*>(buffer.data());
        // An atom's size leaves out its own header. It is set again for every run, as the plug-in
        // writes its own size over it.
        atom->size = static_cast<std::uint32_t>(buffer.size() * 8 - sizeof(LV2_Atom));
        atom->type = ids_.chunk;
    }
}

// Each run of the plug-in passes through here, latency measuring included, so the worker's steps
// around it stay in this order.
void Lv2Processor::run(std::int32_t frames) {
    worker_.settle();
    worker_.begin_run();
    lilv_instance_run(instance_, static_cast<std::uint32_t>(frames));
    worker_.after_run();
}

void Lv2Processor::process(const ProcessCall& call) {
    // The buffers hold block_ frames, so a longer piece is cut to that length.
    std::int32_t frames = std::clamp(call.frames, 0, block_);
    // Without an instance the outputs are still written, so the caller gets silence and not old
    // samples.
    if (!instance_) {
        for (std::size_t k = 0; k < audio_out_.size(); ++k)
            std::fill(call.outputs[k], call.outputs[k] + frames, 0.0f);
        return;
    }
    // From here on latency() gives the last reported value and does not measure.
    fresh_ = false;
    if (fixed_block_) {
        process_in_blocks(call, frames);
        return;
    }
    for (std::size_t k = 0; k < audio_in_.size(); ++k) {
        const float* in = call.inputs[k];
        // Such a plug-in must not get one buffer as input and output, which the caller's may be.
        if (in_place_broken_) {
            std::copy(in, in + frames, input_copies_[k].data());
            in = input_copies_[k].data();
        }
        // Connected on every call, since the caller's buffers may move between pieces. The cast is
        // there because lilv takes a plain pointer for inputs too.
        lilv_instance_connect_port(instance_, audio_in_[k], const_cast<float*>(in));
    }
    for (std::size_t k = 0; k < audio_out_.size(); ++k)
        lilv_instance_connect_port(instance_, audio_out_[k], call.outputs[k]);
    run_piece(call.events, call.time, frames);
}

// The order matters: write_events appends to the sequences begin_sequences emptied, and
// end_sequences offers the outputs before the plug-in runs.
void Lv2Processor::run_piece(EventSpan events, const TimeInfo* time, std::int32_t frames) {
    begin_sequences();
    write_events(events, time, frames);
    end_sequences();
    run(frames);
}

void Lv2Processor::process_in_blocks(const ProcessCall& call, std::int32_t frames) {
    // A piece's audio goes into the block being gathered, and the output of
    // the block before comes out: fixed_block_ frames late. Notes keep their
    // frames within the block; those queued between pieces come at the
    // piece's start.
    for (std::size_t i = 0; i < queued_count_; ++i) hold(queued_[i], fill_);
    queued_count_ = queued_sysex_used_ = 0;
    // The plug-in is told one position per block, at its start. A jump in the middle of a block
    // waits for the next one.
    if (call.time && call.time->jumped && fill_ > 0) jump_pending_ = true;
    std::size_t next = 0;
    // With blocks of 512 and pieces of 300, the second piece gives 212 frames to the first block,
    // which then runs, and its other 88 frames open the next block.
    for (std::int32_t at = 0; at < frames;) {
        if (fill_ == 0) block_time_ = time_at(call.time, at);
        std::int32_t take = std::min(frames - at, fixed_block_ - fill_);
        auto in_at = static_cast<std::size_t>(at), fill_at = static_cast<std::size_t>(fill_);
        for (std::size_t k = 0; k < audio_in_.size(); ++k)
            std::copy(call.inputs[k] + in_at, call.inputs[k] + in_at + static_cast<std::size_t>(take),
                      fifo_in_[k].data() + fill_at);
        // Read before the run below, which writes the next block's output over it.
        for (std::size_t k = 0; k < audio_out_.size(); ++k)
            std::copy(fifo_out_[k].data() + fill_at, fifo_out_[k].data() + fill_at + static_cast<std::size_t>(take),
                      call.outputs[k] + in_at);
        bool last = at + take == frames;  // notes past the piece's end count as at its last frame
        // Stops at the first note beyond this part, so the caller's notes have to come in order of
        // frames. In the example above, a note at frame 250 of the second piece is left for the
        // next block, where the shift of -212 puts it at frame 38.
        while (next < call.events.count && (last || call.events.events[next].frame < at + take))
            hold(call.events.events[next++], fill_ - at);
        fill_ += take;
        at += take;
        if (fill_ < fixed_block_) continue;
        for (std::size_t k = 0; k < audio_in_.size(); ++k)
            lilv_instance_connect_port(instance_, audio_in_[k], fifo_in_[k].data());
        for (std::size_t k = 0; k < audio_out_.size(); ++k)
            lilv_instance_connect_port(instance_, audio_out_[k], fifo_out_[k].data());
        // Queued notes and notes past a piece's end can leave held_ out of order, and write_events
        // expects its notes sorted.
        sort_by_frame(held_.data(), held_count_);
        // A rate of 0 is time_at's mark for no transport, which write_time takes as null.
        run_piece({held_.data(), held_count_}, block_time_.rate > 0.0 ? &block_time_ : nullptr, fixed_block_);
        // Emptied after the run, as held notes point into held_sysex_ until they are written.
        held_count_ = held_sysex_used_ = 0;
        fill_ = 0;
    }
}

// The transport at a given offset into the piece, for a block that starts there. While playing,
// 24000 frames at a rate of 48000 and 120 beats a minute move it on by one quarter note; while
// stopped it stays put.
TimeInfo Lv2Processor::time_at(const TimeInfo* time, std::int32_t offset) {
    TimeInfo t;
    t.rate = 0.0;  // none: the transport stands at 0
    if (!time) return t;
    t = *time;
    if (offset > 0) {
        // The jump belongs to the piece's first frame, so a block starting later has not jumped by
        // itself.
        t.jumped = false;
        if (t.playing) {
            t.frame += offset;
            t.ppq += offset / t.rate * t.bpm / 60.0;
            // The length of a bar in quarter notes: 6/8 gives 3. Without a signature it is 4. The
            // loop after it moves the bar's start on when the offset crosses one or more bar
            // lines.
            double bar = t.denominator > 0 && t.numerator > 0 ? t.numerator * 4.0 / t.denominator : 4.0;
            while (t.ppq - t.bar_ppq >= bar) t.bar_ppq += bar;
        }
    }
    // Reports a jump left over from the middle of an earlier block, once. Without a transport the
    // return above comes first, so the jump goes on waiting.
    if (jump_pending_) t.jumped = true;
    jump_pending_ = false;
    return t;
}

// Keeps a note until its block is full, which may be several calls later. SysEx bytes are copied
// for that reason, as the event carries just a pointer to them.
void Lv2Processor::hold(const TimedEvent& event, std::int32_t shift) {
    if (held_count_ == held_.size()) return;  // a note with no room is dropped
    TimedEvent copy = event;
    // The shift turns a frame of the piece into a frame of the block; a result before the block
    // counts as its first frame.
    copy.frame = std::max(event.frame + shift, 0);
    // A size of 0 marks a SysEx event, whose bytes lie behind sysex and not in data.
    if (event.size == 0) {
        if (event.sysex_size > held_sysex_.size() - held_sysex_used_) return;
        std::memcpy(held_sysex_.data() + held_sysex_used_, event.sysex, event.sysex_size);
        copy.sysex = held_sysex_.data() + held_sysex_used_;
        held_sysex_used_ += event.sysex_size;
    }
    held_[held_count_++] = copy;
}

// The position goes in before the notes. write_time sets the sequence's size from the forge's
// offset, while append_midi adds after whatever is there, so a port that takes both gets the
// position first and then its notes.
void Lv2Processor::write_events(EventSpan events, const TimeInfo* time, std::int32_t frames) {
    std::uint32_t bytes = 0;
    if (std::uint64_t* buffer = atom_input(atom_buffers_, atom_in_, time_port_, &bytes)) {
        lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<std::uint8_t*>(buffer), bytes);
        forge_.offset = sizeof(LV2_Atom_Sequence);  // after the empty sequence begin_sequences wrote
        write_time(time, reinterpret_cast<LV2_Atom_Sequence*>(buffer));
    }
    std::uint64_t* buffer = atom_input(atom_buffers_, atom_in_, midi_port_, &bytes);
    if (!buffer) {
        // With no MIDI input the queued notes have nowhere to go; kept, they would fill the queue.
        queued_count_ = queued_sysex_used_ = 0;
        return;
    }
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(buffer);
    // The queued notes and the piece's, in order of frames (queued first on a tie).
    sort_by_frame(queued_.data(), queued_count_);
    // Merges two sorted lists without a buffer of its own; the piece's events are taken as sorted
    // already.
    std::size_t q = 0, c = 0;
    const TimedEvent* given = events.events;
    while (q < queued_count_ || c < events.count) {
        bool from_queue = c >= events.count || (q < queued_count_ && queued_[q].frame <= given[c].frame);
        const TimedEvent& event = from_queue ? queued_[q++] : given[c++];
        append_midi(sequence, bytes, event, frames);
    }
    queued_count_ = queued_sysex_used_ = 0;
}

void Lv2Processor::append_midi(LV2_Atom_Sequence* sequence, std::uint32_t bytes, const TimedEvent& event,
                               std::int32_t frames) {
    const unsigned char* data = event.size ? event.data : event.sysex;
    auto size = static_cast<std::uint32_t>(event.size ? event.size : event.sysex_size);
    std::uint32_t used = sizeof(LV2_Atom) + sequence->atom.size;
    // The event header is 16 bytes, so a 3-byte note takes 16 + 8 = 24. The sequence grows by that
    // padded amount, while the event's own size stays 3.
    std::uint32_t need = sizeof(LV2_Atom_Event) + padded(size);
    if (!data || size == 0 || need > bytes - used) return;  // a note with no room is dropped
    auto* at = reinterpret_cast<unsigned char*>(sequence) + used;
    auto* out = reinterpret_cast<LV2_Atom_Event*>(at);
    // A frame outside the run moves to its nearest end; a run of 0 frames gives 0.
    out->time.frames = std::clamp<std::int64_t>(event.frame, 0, std::max(frames - 1, 0));
    out->body.size = size;
    out->body.type = ids_.midi;
    std::memcpy(at + sizeof(LV2_Atom_Event), data, size);
    sequence->atom.size += need;
}

// Writes a position when the tempo, the signature or playing changes, after a jump, and on the
// first run after activate. Plain progress is not written, as the plug-in can follow it from the
// speed and tempo. With null it tells a default position at the current rate.
void Lv2Processor::write_time(const TimeInfo* given, LV2_Atom_Sequence* sequence) {
    TimeInfo time = given ? *given : TimeInfo{};
    if (!given) time.rate = rate_;
    bool changed = !time_told_ || (given && given->jumped) || time.bpm != last_time_.bpm ||
                   time.playing != last_time_.playing || time.numerator != last_time_.numerator ||
                   time.denominator != last_time_.denominator;
    if (!changed) return;
    // Beats count in the signature's unit; quarter notes are the transport's.
    double unit = time.denominator > 0 ? time.denominator / 4.0 : 1.0;
    double bar_quarters = time.numerator > 0 ? time.numerator / unit : 4.0;
    LV2_Atom_Forge_Frame frame;
    // Stamped at the run's first frame, the moment the position describes. The forge needs the
    // time first, then the object, then each key followed by its value, and the pop to close the
    // object.
    lv2_atom_forge_frame_time(&forge_, 0);
    lv2_atom_forge_object(&forge_, &frame, 0, ids_.position);
    lv2_atom_forge_key(&forge_, ids_.frame);
    lv2_atom_forge_long(&forge_, time.frame);
    lv2_atom_forge_key(&forge_, ids_.speed);
    lv2_atom_forge_float(&forge_, time.playing ? 1.0f : 0.0f);
    lv2_atom_forge_key(&forge_, ids_.bpm);
    lv2_atom_forge_float(&forge_, static_cast<float>(time.bpm));
    lv2_atom_forge_key(&forge_, ids_.bar);
    lv2_atom_forge_long(&forge_, std::llround(time.bar_ppq / bar_quarters));
    lv2_atom_forge_key(&forge_, ids_.bar_beat);
    lv2_atom_forge_float(&forge_, static_cast<float>((time.ppq - time.bar_ppq) * unit));
    lv2_atom_forge_key(&forge_, ids_.beat);
    lv2_atom_forge_double(&forge_, time.ppq * unit);
    lv2_atom_forge_key(&forge_, ids_.beat_unit);
    lv2_atom_forge_int(&forge_, time.denominator);
    lv2_atom_forge_key(&forge_, ids_.beats_per_bar);
    lv2_atom_forge_float(&forge_, static_cast<float>(time.numerator));
    lv2_atom_forge_pop(&forge_, &frame);
    // The forge counted what it wrote into its own frame only.
    sequence->atom.size = static_cast<std::uint32_t>(forge_.offset - sizeof(LV2_Atom));
    // Kept when a position is written and not on every run, so changes are measured against what
    // the plug-in was last told.
    last_time_ = time;
    time_told_ = true;
}

// In this and the other parameter methods, index counts the control inputs in params_, not the
// ports. It is not checked, so it has to be one that exists.
ParamInfo Lv2Processor::param_info(std::int32_t index) {
    const Lv2Port& port = ports_[params_[static_cast<std::size_t>(index)]];
    return {port.name, port.unit, port_steps(port), port.min, port.max};
}

float Lv2Processor::get_param(std::int32_t index) {
    std::uint32_t port = params_[static_cast<std::size_t>(index)];
    return port_normalised(ports_[port], controls_[port]);
}

// Stores the plain value, which the plug-in reads at its next run. Latency may depend on a
// parameter, so it is measured again if no audio has gone through yet.
void Lv2Processor::set_param(std::int32_t index, float value) {
    std::uint32_t port = params_[static_cast<std::size_t>(index)];
    controls_[port] = port_plain(ports_[port], value);
    measured_ = false;
}

double Lv2Processor::to_plain(std::int32_t index, float normalised) {
    return port_plain(ports_[params_[static_cast<std::size_t>(index)]], normalised);
}

float Lv2Processor::from_plain(std::int32_t index, double plain) {
    return port_normalised(ports_[params_[static_cast<std::size_t>(index)]], static_cast<float>(plain));
}

std::string Lv2Processor::param_display(std::int32_t index) {
    std::uint32_t port = params_[static_cast<std::size_t>(index)];
    return port_display(ports_[port], controls_[port]);
}

// *value receives the normalised value and keeps its old one when the text is refused. The
// parameter itself does not change.
bool Lv2Processor::param_from_text(std::int32_t index, const char* text, float* value) {
    const Lv2Port& port = ports_[params_[static_cast<std::size_t>(index)]];
    float plain;
    if (!port_from_text(port, text, &plain)) return false;
    *value = port_normalised(port, plain);
    return true;
}

// All symbols are tried before any name: LV2 symbols are unique within a plug-in, while two ports
// may share a name, in which case the first one is taken. -1 means no match.
std::int32_t Lv2Processor::param_index(const std::string& symbol_or_name) const {
    for (std::size_t i = 0; i < params_.size(); ++i)
        if (ports_[params_[i]].symbol == symbol_or_name) return static_cast<std::int32_t>(i);
    for (std::size_t i = 0; i < params_.size(); ++i)
        if (ports_[params_[i]].name == symbol_or_name) return static_cast<std::int32_t>(i);
    return -1;
}

// The values the plug-in wrote in its last run, or the ports' defaults before the first. A latency
// port is among them.
std::vector<std::pair<std::string, float>> Lv2Processor::control_outputs() const {
    std::vector<std::pair<std::string, float>> outputs;
    for (const auto& port : ports_)
        if (port.kind == Lv2PortKind::control && port.output)
            outputs.emplace_back(port.symbol, controls_[port.index]);
    return outputs;
}

// Collects the control values by symbol and, if the plug-in has a state interface, the properties
// it stores through the keep callback. Throws bad_alloc when memory runs out, which prepare
// catches.
Bytes Lv2Processor::get_state() {
    Lv2State state;
    state.plugin = uri_;
    for (std::uint32_t index : params_) state.controls.emplace_back(ports_[index].symbol, controls_[index]);
    if (state_ && state_->save && instance_) {
        struct Store {
            std::vector<Lv2StateProperty>* properties;
            bool out_of_memory = false;
        } store{&state.properties};
        // Called from the plug-in's own code, through which no exception may pass: running out of
        // memory is noted in the store and thrown again once save has returned. It captures
        // nothing, so it converts to the function pointer LV2 expects.
        auto keep = [](LV2_State_Handle handle, std::uint32_t key, const void* value, std::size_t size,
                       std::uint32_t type, std::uint32_t flags) {
            auto* into = static_cast<Store*>(handle);
            try {
                auto* begin = static_cast<const unsigned char*>(value);
                // Stored again: the last one counts.
                std::replace_if(
                    into->properties->begin(), into->properties->end(),
                    [&](const Lv2StateProperty& p) { return p.key == key; }, Lv2StateProperty{});
                // The bytes are copied because the plug-in need not keep them after this call.
                into->properties->push_back({key, type, flags, Bytes(begin, begin + size)});
            } catch (const std::bad_alloc&) {
                into->out_of_memory = true;
                return LV2_STATE_ERR_UNKNOWN;
            }
            return LV2_STATE_SUCCESS;
        };
        state_->save(lilv_instance_get_handle(instance_), keep, &store, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                     features_.features());
        if (store.out_of_memory) throw std::bad_alloc();
        // Removes the empty properties, with key 0, that keep left in place of values stored
        // twice.
        auto& list = state.properties;
        list.erase(std::remove_if(list.begin(), list.end(), [](const Lv2StateProperty& p) { return p.key == 0; }),
                   list.end());
    }
    return write_lv2_state(state, urids_);
}

// Returns "" on success, otherwise what was wrong. Data that cannot be read, or that belongs to
// another plug-in, is turned away before anything changes.
std::string Lv2Processor::set_state(const Bytes& data) {
    Lv2State state;
    std::string wrong = read_lv2_state(data, urids_, &state);
    if (!wrong.empty()) return wrong;
    if (state.plugin != uri_) return "the state is of the LV2 plug-in " + state.plugin + ", not of " + uri_;
    return restore(state);
}

// The plug-in's properties go first and the control values after them. If the plug-in reports an
// error, the controls keep the values they had.
std::string Lv2Processor::restore(const Lv2State& state) {
    if (state_ && state_->restore && instance_ && !state.properties.empty()) {
        // Looks a key up for the plug-in; null means it was not stored. The pointer leads into
        // state, which lives until restore returns. The plug-in may pass null for details it does
        // not want.
        auto retrieve = [](LV2_State_Handle handle, std::uint32_t key, std::size_t* size, std::uint32_t* type,
                           std::uint32_t* flags) -> const void* {
            for (const auto& property : static_cast<const Lv2State*>(handle)->properties) {
                if (property.key != key) continue;
                if (size) *size = property.value.size();
                if (type) *type = property.type;
                if (flags) *flags = property.flags;
                return property.value.data();
            }
            return nullptr;
        };
        LV2_State_Status status = state_->restore(lilv_instance_get_handle(instance_), retrieve,
                                                  const_cast<Lv2State*>(&state), 0, features_.features());
        worker_.settle();  // what it loads through its worker is in place when set_state returns
        if (status != LV2_STATE_SUCCESS)
            return "the LV2 plug-in refused its state (status " + std::to_string(static_cast<int>(status)) + ")";
    }
    // The restored state may bring a different latency.
    measured_ = false;
    // Ports the plug-in no longer has are passed over.
    for (const auto& [symbol, value] : state.controls) {
        // Matched by symbol, so a saved value finds its port even if the port's number has
        // changed. The clamp covers a range that has changed since.
        for (std::uint32_t index : params_) {
            const Lv2Port& port = ports_[index];
            if (port.symbol == symbol) controls_[index] = std::clamp(value, port.min, port.max);
        }
    }
    return "";
}

// Keeps a note for the next process call, and returns false, with nothing queued, when the events
// or the SysEx bytes are full. The bytes are copied, so the caller's may go away once this
// returns.
bool Lv2Processor::queue_event(const TimedEvent& event) {
    if (queued_count_ == queued_.size()) return false;
    TimedEvent copy = event;
    if (event.size == 0) {
        if (event.sysex_size > queued_sysex_.size() - queued_sysex_used_) return false;
        std::memcpy(queued_sysex_.data() + queued_sysex_used_, event.sysex, event.sysex_size);
        copy.sysex = queued_sysex_.data() + queued_sysex_used_;
        queued_sysex_used_ += event.sysex_size;
    }
    queued_[queued_count_++] = copy;
    return true;
}

PluginFacts Lv2Processor::facts() {
    PluginFacts facts;
    facts.name = name_;
    facts.vendor = vendor_;
    // The URI is what identifies an LV2 plug-in, while its name may be shared or change.
    facts.product = uri_;
    facts.version = version_;
    facts.format = "LV2";
    return facts;
}

}  // namespace sondrel
