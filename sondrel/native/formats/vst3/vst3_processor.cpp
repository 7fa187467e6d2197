/*
 * Runs one VST3 effect offline, joining its component, processor and controller behind a single
 * object. create() opens the module and start() brings the plug-in up; prepare() must then succeed
 * before process() gives anything but silence. Parameter values meet on board_: set_param() writes
 * there and to the controller, process() carries pending values to the processor, and run() notes
 * what the processor reports. settle() takes up the controller's restart requests and passes
 * waiting values to it, so the parameter, state and latency calls begin with it. The change list,
 * event list and bus pointers are filled anew before run().
 */
#include "native/formats/vst3/vst3_processor.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace sondrel {

// create() hands these out as bare pointers through *error; being static arrays, they stay valid
// after the failed processor is gone.
const char kErrVst3NotInstantiated[] = "VST3 plug-in could not be instantiated";
const char kErrVst3NoProcessor[] = "VST3 plug-in has no audio processor";
const char kErrVst3NoController[] = "VST3 plug-in has no edit controller";
const char kErrVst3No32Bit[] = "VST3 plug-in cannot process 32-bit samples";

namespace {

using namespace vst3;

// Notes queued between pieces: more than a keyboard's worth of chords.
constexpr std::size_t kQueuedEvents = 1024;

// A successful queryInterface adds a reference, so each pointer got here is owned by the caller
// and released in the destructor. Null stands for both a null object and an interface the object
// lacks.
template <typename Interface>
Interface* ask(FUnknown* object, const Uid& iid) {
    void* found = nullptr;
    if (!object || object->queryInterface(tuid(iid), &found) != kResultOk) return nullptr;
    return static_cast<Interface*>(found);
}

// Only one and two channels are given a layout by count; a bus of six channels, say, keeps the
// arrangement it reported.
SpeakerArrangement arrangement_for(int32 channels, SpeakerArrangement current) {
    return channels == 1 ? kArrMono : channels == 2 ? kArrStereo : current;
}

// Low byte first, whatever the machine's own order: 300 is written as 2C 01 00 00.
void put_u32(Bytes& out, std::size_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not land
// in the sign bit of an int.
std::uint32_t get_u32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::string trimmed(std::string text) {
    std::size_t start = text.find_first_not_of(' ');
    // Text of nothing but spaces has no first character to keep and comes back empty.
    if (start == std::string::npos) return {};
    std::size_t end = text.find_last_not_of(' ');
    return text.substr(start, end - start + 1);
}

// The class's version text "a.b.c" as a * 65536 + b * 256 + c, as VST 2
// plug-ins number theirs (a plug-in's builds in both formats then agree).
long long version_number(const std::string& text) {
    long long number = 0;
    std::size_t at = 0;
    for (int part = 0; part < 3; ++part) {
        // A part without digits counts as 0, so "1.2.3" gives 66051 and "2.1" gives 131328.
        // Reading stops for good at any other character: "1.2b3" gives 66048, as neither the digit
        // loop nor the dot test gets past the b.
        long long value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') value = value * 10 + (text[at++] - '0');
        // Held to 255 so that a large part cannot carry into the one before it: "1.300.0" counts
        // as 1.255.0.
        number = number * 256 + std::min(value, 255LL);
        if (at < text.size() && text[at] == '.') ++at;
    }
    return number;
}

}  // namespace

Vst3Processor::Vst3Processor(std::shared_ptr<Vst3Module> module, const Vst3Class& plugin_class)
    : module_(std::move(module)), class_(plugin_class) {
    queued_.reserve(kQueuedEvents);  // reserved, not filled, as the event lists' room
    // Counted before start() is tried. The destructor takes the count back, so a start that fails
    // leaves it balanced.
    module_->instance_made();
}

std::unique_ptr<Vst3Processor> Vst3Processor::create(const std::string& path, const Vst3Choice& choice,
                                                     const char** error, std::string* detail) {
    std::shared_ptr<Vst3Module> module = Vst3Module::open(path, error, detail);
    if (!module) return nullptr;
    const Vst3Class* chosen = module->choose(choice, error);
    if (!chosen) return nullptr;
    // Owned from here on, so when start() fails the destructor undoes just the steps that were
    // reached.
    std::unique_ptr<Vst3Processor> made(new Vst3Processor(module, *chosen));
    if (!made->start(error)) return nullptr;
    return made;
}

bool Vst3Processor::start(const char** error) {
    IPluginFactory* factory = module_->factory();
    void* object = nullptr;
    if (factory->createInstance(tuid(class_.cid), tuid(kIComponentIid), &object) != kResultOk || !object) {
        *error = kErrVst3NotInstantiated;
        return false;
    }
    // Stored before initialize(), so that the destructor releases the object even when
    // initialize() fails; component_ready_ is set only after success, so terminate() is called
    // only on a component that was initialized.
    component_ = static_cast<IComponent*>(object);
    if (component_->initialize(host_application()) != kResultOk) {
        *error = kErrVst3NotInstantiated;
        return false;
    }
    component_ready_ = true;
    processor_ = ask<IAudioProcessor>(component_, kIAudioProcessorIid);
    if (!processor_) {
        *error = kErrVst3NoProcessor;
        return false;
    }
    // Everything handed over later is 32-bit: the setup, the bus buffers and each process call.
    if (processor_->canProcessSampleSize(kSample32) != kResultTrue) {
        *error = kErrVst3No32Bit;
        return false;
    }

    // The controller: the component itself, or the class it names.
    controller_ = ask<IEditController>(component_, kIEditControllerIid);
    // Remembered because one object must not be initialized, terminated or asked for its state a
    // second time as a controller.
    single_ = controller_ != nullptr;
    if (!controller_) {
        TUID cid;
        // Still holds the component from the first createInstance; cleared so that the null test
        // below speaks of the controller.
        object = nullptr;
        if (component_->getControllerClassId(cid) != kResultOk ||
            factory->createInstance(cid, tuid(kIEditControllerIid), &object) != kResultOk || !object) {
            *error = kErrVst3NoController;
            return false;
        }
        controller_ = static_cast<IEditController*>(object);
        if (controller_->initialize(host_application()) != kResultOk) {
            *error = kErrVst3NoController;
            return false;
        }
        controller_ready_ = true;
        component_point_ = ask<IConnectionPoint>(component_, kIConnectionPointIid);
        controller_point_ = ask<IConnectionPoint>(controller_, kIConnectionPointIid);
        // Both ends are needed, as each is told of the other directly. A plug-in with only one
        // connection point is left unconnected.
        if (component_point_ && controller_point_) {
            component_point_->connect(controller_point_);
            controller_point_->connect(component_point_);
        }
    }
    controller_->setComponentHandler(&handler_);

    // A controller apart starts from the component's state.
    MemoryStream state;
    // The controller is given a second stream made from the bytes, not the one just written to,
    // whose position is where the component's writing left it.
    if (!single_ && component_->getState(&state) == kResultOk) {
        MemoryStream copy(state.data().data(), state.data().size());
        controller_->setComponentState(&copy);
    }
    // Done while the component is still inactive, as VST3 requires for changing bus arrangements.
    // The channel counts found here fix the layout that process() works with.
    arrange_buses();
    read_params();
    return true;
}

// Takes things down in roughly the reverse order of start(), and also serves an object whose
// start() stopped halfway: each step tests its own pointer or flag. With a single object,
// controller_ready_ stays false, so it is terminated once, through the component, while both
// references are released.
Vst3Processor::~Vst3Processor() {
    switch_off();
    // handler_ is a member of this object, so the controller must let go of it before it is
    // destroyed.
    if (controller_) controller_->setComponentHandler(nullptr);
    if (component_point_ && controller_point_) {
        component_point_->disconnect(controller_point_);
        controller_point_->disconnect(component_point_);
    }
    if (component_point_) component_point_->release();
    if (controller_point_) controller_point_->release();
    if (controller_ready_) controller_->terminate();
    if (controller_) controller_->release();
    if (processor_) processor_->release();
    if (component_ready_) component_->terminate();
    if (component_) component_->release();
    // Last, because the releases above still run the module's code; until this line the module
    // counts as in use and keeps out of ModuleExit.
    module_->instance_ended();
}

// Works in two passes: the first collects the arrangement wanted for each bus and proposes them
// together, the second reads back what the buses became and builds the buffers from that. The
// direction doubles as the index into sides and wanted, input being 0 and output 1.
void Vst3Processor::arrange_buses() {
    Buses* sides[] = {&inputs_, &outputs_};
    std::vector<SpeakerArrangement> wanted[2];
    for (BusDirection dir : {kInput, kOutput}) {
        Buses& side = *sides[dir];
        int32 count = std::max(0, component_->getBusCount(kAudio, dir));
        side.main = -1;
        for (int32 i = 0; i < count; ++i) {
            BusInfo info;
            std::memset(&info, 0, sizeof info);
            component_->getBusInfo(kAudio, dir, i, info);
            SpeakerArrangement current = kArrEmpty;
            processor_->getBusArrangement(dir, i, current);
            // The first bus of type kMain is the main one; later ones are treated like side buses.
            // Without any, side.main stays -1 and the layout reports 0 channels on that side.
            bool main = side.main < 0 && info.busType == kMain;
            if (main) side.main = i;
            wanted[dir].push_back(main ? arrangement_for(info.channelCount, current) : current);
        }
    }
    processor_->setBusArrangements(wanted[0].data(), static_cast<int32>(wanted[0].size()), wanted[1].data(),
                                   static_cast<int32>(wanted[1].size()));
    // Whatever the plug-in took: the channel counts its buses now have.
    for (BusDirection dir : {kInput, kOutput}) {
        Buses& side = *sides[dir];
        std::size_t count = wanted[dir].size();
        side.buffers.assign(count, AudioBusBuffers{});
        side.channels.assign(count, {});
        for (std::size_t i = 0; i < count; ++i) {
            BusInfo info;
            // Zeroed because the call's result is not looked at: a bus the plug-in does not
            // describe ends up with no channels.
            std::memset(&info, 0, sizeof info);
            component_->getBusInfo(kAudio, dir, static_cast<int32>(i), info);
            int32 channels = std::max(0, info.channelCount);
            side.channels[i].assign(static_cast<std::size_t>(channels), nullptr);
            side.buffers[i].numChannels = channels;
            // Points into the vector's own storage, so side.channels must not be resized after
            // this; point_buses() only overwrites the entries in place.
            side.buffers[i].channelBuffers32 = side.channels[i].data();
            // Only the main bus is switched on. The others still get buffers, since the processor
            // is handed every bus by index.
            component_->activateBus(kAudio, dir, static_cast<int32>(i), static_cast<int32>(i) == side.main);
        }
    }
    layout_.inputs = inputs_.main < 0 ? 0 : inputs_.buffers[static_cast<std::size_t>(inputs_.main)].numChannels;
    layout_.outputs = outputs_.main < 0 ? 0 : outputs_.buffers[static_cast<std::size_t>(outputs_.main)].numChannels;

    // Stays -1 for a plug-in without event input, and add_event() then drops every note. Of
    // several event buses only the first is used.
    event_bus_ = -1;
    int32 event_buses = component_->getBusCount(kEvent, kInput);
    for (int32 i = 0; i < event_buses; ++i) {
        component_->activateBus(kEvent, kInput, i, i == 0);
        if (i == 0) event_bus_ = 0;
    }
}

// The parameters a user sees: hidden ones (a framework's own block size,
// rate, program number) are the host's business, and their own builds in
// other formats do not show them.
void Vst3Processor::read_params() {
    int32 count = std::max(0, controller_->getParameterCount());
    std::vector<ParameterInfo> infos;
    std::vector<ParamID> ids;
    for (int32 i = 0; i < count; ++i) {
        ParameterInfo info;
        std::memset(&info, 0, sizeof info);
        // Skipping shifts the numbering: with the second of three parameters hidden, index 1 here
        // is the controller's parameter 2. infos_ and board_ share this index, and calls to the
        // plug-in go by id instead.
        if (controller_->getParameterInfo(i, info) != kResultOk || (info.flags & kParamIsHidden)) continue;
        infos.push_back(info);
        ids.push_back(info.id);
    }
    board_.reset(ids);
    infos_ = std::move(infos);
    for (std::int32_t i = 0; i < board_.count(); ++i) board_.show(i, controller_->getParamNormalized(board_.id(i)));
    in_changes_.reserve(ids.size());
    out_changes_.reserve(static_cast<std::size_t>(count));  // the processor may report hidden ones too
}

void Vst3Processor::settle() {
    // Changed titles or ids call for a full reread, which fetches the values as well, so the
    // lighter values-only branch is an alternative and not a second step.
    int32 restarts = handler_.take_restarts();
    if (restarts & (kParamTitlesChanged | kParamIDMappingChanged)) {
        read_params();
    } else if (restarts & kParamValuesChanged) {
        for (int32 i = 0; i < board_.count(); ++i) board_.show(i, controller_->getParamNormalized(board_.id(i)));
    }
    board_.take_for_controller(
        [this](std::int32_t index, double value) { controller_->setParamNormalized(board_.id(index), value); });
}

// Processing stops before the component is deactivated, the mirror of switch_on(), as VST3 orders
// these calls. Does nothing when already off, so it may be called at any stage.
void Vst3Processor::switch_off() {
    if (!active_) return;
    processor_->setProcessing(false);
    component_->setActive(false);
    active_ = false;
}

void Vst3Processor::switch_on() {
    // Before the first successful prepare() the processor has had no setupProcessing(), so it must
    // not be activated; reset() then has no effect.
    if (active_ || !prepared_) return;
    component_->setActive(true);
    processor_->setProcessing(true);
    active_ = true;
}

// The rate test is written as a negation so that a NaN, too, keeps the present rate. When the
// buffers cannot be allocated it returns false with the processor switched off, and process()
// writes silence.
bool Vst3Processor::prepare(double rate, std::int32_t largest_block) {
    // 0: the setting it has (an instance told only its rate, or only its block).
    if (!(rate > 0.0)) rate = rate_;
    if (largest_block <= 0) largest_block = largest_block_;
    settle();
    // VST3 allows setupProcessing() only while the component is inactive.
    switch_off();
    try {
        // As long as the largest piece, because idle channels read and write a full piece here; at
        // least one sample, which is what flush_params() runs.
        silence_.assign(static_cast<std::size_t>(std::max(largest_block, 1)), 0.0f);
        scratch_.assign(silence_.size(), 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ProcessSetup setup{kOffline, kSample32, largest_block, rate};
    processor_->setupProcessing(setup);
    rate_ = rate;
    largest_block_ = largest_block;
    prepared_ = true;
    switch_on();
    return true;
}

std::int64_t Vst3Processor::latency() {
    settle();
    return processor_->getLatencySamples();
}

// An endless tail is not a length a render can wait for: it counts as not said.
std::int64_t Vst3Processor::tail() {
    settle();
    uint32 samples = processor_->getTailSamples();
    return samples == kInfiniteTail ? 0 : samples;
}

// Cycles the processor off and on. Parameter values, queued notes and the count of frames done are
// left as they are.
void Vst3Processor::reset() {
    settle();
    switch_off();
    switch_on();
}

void Vst3Processor::add_event(const TimedEvent& event, std::int32_t offset) {
    // Needs at least a status and one data byte; a two-byte event gets velocity 0.
    if (event_bus_ < 0 || event.size < 2) return;
    unsigned char status = event.data[0] & 0xF0;
    Event out;
    std::memset(&out, 0, sizeof out);
    out.busIndex = event_bus_;
    out.sampleOffset = offset;
    int16 channel = static_cast<int16>(event.data[0] & 0x0F);
    int16 pitch = static_cast<int16>(event.data[1] & 0x7F);
    float velocity = event.size > 2 ? static_cast<float>(event.data[2] & 0x7F) / 127.0f : 0.0f;
    // The bytes 90 3C 40 become a note-on for channel 0, pitch 60, velocity 64/127, about 0.504. A
    // note-on with velocity 0 is MIDI's other form of note-off and takes the branch below, with
    // release velocity 0.
    if (status == 0x90 && velocity > 0.0f) {
        out.type = kNoteOnEvent;
        out.noteOn = NoteOnEvent{channel, pitch, 0.0f, velocity, 0, -1};
    } else if (status == 0x80 || status == 0x90) {
        out.type = kNoteOffEvent;
        // The order of members differs from NoteOnEvent: here the note id, -1 for none, comes
        // before the tuning.
        out.noteOff = NoteOffEvent{channel, pitch, status == 0x80 ? velocity : 0.0f, -1, 0.0f};
    } else {
        return;  // controllers reach a plug-in through its MIDI mapping, not as events
    }
    in_events_.addEvent(out);
}

// The buses' channel pointers: the main ones at the piece's audio (silence and
// scratch space without it), every other at silence and scratch space.
void Vst3Processor::point_buses(const float* const * inputs, float* const * outputs) {
    Buses* sides[] = {&inputs_, &outputs_};
    for (int side = 0; side < 2; ++side) {
        Buses& buses = *sides[side];
        for (std::size_t b = 0; b < buses.buffers.size(); ++b) {
            // A main bus counts as such only when the call brings audio for its side, so
            // flush_params() gets silence and scratch space everywhere by passing null for both.
            bool main = static_cast<std::int32_t>(b) == buses.main &&
                        (side == 0 ? inputs != nullptr : outputs != nullptr);
            std::vector<float*>& channels = buses.channels[b];
            for (std::size_t c = 0; c < channels.size(); ++c) {
                // The caller must supply a pointer for each channel of the main bus, as many as
                // layout_ says. The const is cast away because VST3 has one buffer type for both
                // directions.
                if (main)
                    channels[c] = side == 0 ? const_cast<float*>(inputs[c]) : outputs[c];
                else
                    channels[c] = side == 0 ? silence_.data() : scratch_.data();
            }
            // One bit for each channel: all set marks the whole bus as silent, 0 makes no such
            // promise about the piece's audio.
            buses.buffers[b].silenceFlags = main ? 0 : ~std::uint64_t{0};
        }
    }
}

// Hands the processor its pending parameter changes, so that its state holds
// them. Some processors (DPF's) take changes only in a call with audio, so the
// changes come with one frame of silence, whose output goes to scratch: the
// state then holds every value set, for the price of one silent frame, and
// only when a value was set since the last piece.
void Vst3Processor::flush_params() {
    // While switched off, pending changes stay on the board for a later piece.
    if (!active_) return;
    in_changes_.clear();
    board_.take_for_processor(in_changes_);
    if (in_changes_.getParameterCount() == 0) return;
    // Drops the last piece's notes, which would otherwise sound again in the silent frame. Notes
    // in queued_ are not touched and wait for process().
    in_events_.clear();
    point_buses(nullptr, nullptr);
    run(1);
}

void Vst3Processor::process(const ProcessCall& call) {
    // Never more than the plug-in was set up for, which is also the length of the silence and
    // scratch buffers.
    std::int32_t frames = std::min(call.frames, largest_block_);
    if (!active_ || frames <= 0) {
        // Clears the length the caller asked for, not the shortened one; a negative length counts
        // as 0.
        for (std::int32_t c = 0; c < layout_.outputs; ++c)
            std::fill(call.outputs[c], call.outputs[c] + std::max(call.frames, 0), 0.0f);
        return;
    }
    point_buses(call.inputs, call.outputs);
    in_changes_.clear();
    board_.take_for_processor(in_changes_);
    in_events_.clear();
    // Notes queued between pieces go in first, at frame 0, so they come ahead of the piece's own
    // events in the list.
    for (const TimedEvent& event : queued_) add_event(event, 0);
    queued_.clear();
    // Offsets are held inside the piece: with 256 frames, an event at 300 moves to 255 and one at
    // -5 to 0.
    for (std::size_t i = 0; i < call.events.count; ++i)
        add_event(call.events.events[i], std::min(std::max(call.events.events[i].frame, 0), frames - 1));

    // Stands in when the caller gives no time, so the context is filled the same way in both
    // cases.
    TimeInfo stopped;
    stopped.rate = rate_;
    const TimeInfo& time = call.time ? *call.time : stopped;
    context_.state = kTempoValid | kTimeSigValid | kProjectTimeMusicValid | kBarPositionValid | kContTimeValid |
                     (time.playing ? kPlaying : 0u);
    context_.sampleRate = rate_;
    context_.projectTimeSamples = time.frame;
    // Counts the frames processed so far and only grows, whereas projectTimeSamples follows the
    // caller's position and may jump.
    context_.continousTimeSamples = frames_done_;
    context_.projectTimeMusic = time.ppq;
    context_.barPositionMusic = time.bar_ppq;
    context_.tempo = time.bpm;
    context_.timeSigNumerator = time.numerator;
    context_.timeSigDenominator = time.denominator;
    run(frames);
    frames_done_ += frames;
}

// One call of the processor over the buses as pointed, with the changes and
// events gathered; what it changes of its parameters shows on the board.
void Vst3Processor::run(std::int32_t frames) {
    // Emptied first, so that the loop at the end sees only what this call reports.
    out_changes_.clear();
    out_events_.clear();
    ProcessData data;
    data.processMode = kOffline;
    data.symbolicSampleSize = kSample32;
    data.numSamples = frames;
    data.numInputs = static_cast<int32>(inputs_.buffers.size());
    data.numOutputs = static_cast<int32>(outputs_.buffers.size());
    // A side without buses is passed as null with a count of 0.
    data.inputs = inputs_.buffers.empty() ? nullptr : inputs_.buffers.data();
    data.outputs = outputs_.buffers.empty() ? nullptr : outputs_.buffers.data();
    data.inputParameterChanges = &in_changes_;
    data.outputParameterChanges = &out_changes_;
    data.inputEvents = &in_events_;
    data.outputEvents = &out_events_;
    data.processContext = &context_;
    processor_->process(data);

    for (int32 q = 0; q < out_changes_.getParameterCount(); ++q) {
        double value = 0.0;
        ParamQueue* queue = out_changes_.queue(q);
        std::int32_t index = board_.index_of(queue->getParameterId());
        // Only the last point of each queue matters to the board. A hidden parameter has no index
        // there and is passed over.
        if (index >= 0 && queue->last(&value)) board_.from_processor(index, value);
    }
}

ParamInfo Vst3Processor::param_info(std::int32_t index) {
    // Must come before infos_ is read: settle() may rebuild that vector, which would leave an
    // earlier reference dangling.
    settle();
    const ParameterInfo& info = infos_[static_cast<std::size_t>(index)];
    ParamInfo out;
    out.name = utf8_of(info.title, 128);
    out.label = utf8_of(info.units, 128);
    // A count of steps between values: 1 is a switch.
    out.steps = info.stepCount > 0 ? info.stepCount + 1 : 0;
    // The range in plain units is found by converting both ends of the normalized scale.
    out.min = controller_->normalizedParamToPlain(info.id, 0.0);
    out.max = controller_->normalizedParamToPlain(info.id, 1.0);
    return out;
}

std::int32_t Vst3Processor::param_flags(std::int32_t index) {
    settle();
    return infos_[static_cast<std::size_t>(index)].flags;
}

float Vst3Processor::get_param(std::int32_t index) {
    settle();
    return static_cast<float>(board_.value(index));
}

void Vst3Processor::set_param(std::int32_t index, float value) {
    settle();
    // Both sides must hear of it: the board keeps the value for the processor's next piece or
    // flush, and the controller gets it at once.
    board_.set(index, value);
    controller_->setParamNormalized(board_.id(index), value);
}

double Vst3Processor::to_plain(std::int32_t index, float normalised) {
    settle();
    // Values outside 0 to 1 are brought to the nearer end before the plug-in converts them.
    return controller_->normalizedParamToPlain(board_.id(index),
                                               std::clamp(static_cast<double>(normalised), 0.0, 1.0));
}

float Vst3Processor::from_plain(std::int32_t index, double plain) {
    settle();
    return static_cast<float>(std::clamp(controller_->plainParamToNormalized(board_.id(index), plain), 0.0, 1.0));
}

std::string Vst3Processor::param_display(std::int32_t index) {
    settle();
    String128 text;
    // Zeroed so that the text has an end even where the plug-in writes none.
    std::memset(text, 0, sizeof text);
    if (controller_->getParamStringByValue(board_.id(index), board_.value(index), text) != kResultOk) return {};
    return trimmed(utf8_of(text, 128));
}

bool Vst3Processor::param_from_text(std::int32_t index, const char* text, float* value) {
    settle();
    std::u16string wide = utf16_of(text);
    // *value is written only on success, held to 0 to 1. With the bounds applied in the order used
    // below, a NaN from the plug-in becomes 0.
    ParamValue normalized = 0.0;
    if (controller_->getParamValueByString(board_.id(index), &wide[0], normalized) != kResultOk) return false;
    *value = static_cast<float>(std::min(1.0, std::max(0.0, normalized)));
    return true;
}

Bytes Vst3Processor::get_state() {
    settle();
    // Without this, a value set since the last piece would be missing from the component's state.
    flush_params();
    MemoryStream component, controller;
    component_->getState(&component);
    if (!single_) controller_->getState(&controller);
    // The layout is the tag, the component's size and bytes, then the controller's size and bytes.
    // A component state of 10 bytes with no controller state makes 4 + 4 + 10 + 4 = 22 bytes; the
    // second size is written even when it is 0.
    Bytes out(kVst3StateTag, kVst3StateTag + 4);
    put_u32(out, component.data().size());
    out.insert(out.end(), component.data().begin(), component.data().end());
    put_u32(out, controller.data().size());
    out.insert(out.end(), controller.data().begin(), controller.data().end());
    return out;
}

// Checks the whole layout before the plug-in is touched, and returns an empty string on success or
// the reason for refusal.
std::string Vst3Processor::set_state(const Bytes& data) {
    settle();
    if (data.size() < 8) return "state is shorter than its header";
    if (std::memcmp(data.data(), kVst3StateTag, 4) != 0) return "state does not start with V3ST";
    std::size_t component_size = get_u32(data.data() + 4);
    // Sizes are compared with what remains, not added up, so a huge size cannot wrap round; the
    // length test above keeps the subtraction from going below 0. For the 22-byte example, 10 is
    // within 14 and the controller's size is read at 18.
    if (component_size > data.size() - 8) return "component state runs past the end of the data";
    std::size_t at = 8 + component_size;
    if (data.size() - at < 4) return "controller state size is missing";
    std::size_t controller_size = get_u32(data.data() + at);
    at += 4;
    if (controller_size > data.size() - at) return "controller state runs past the end of the data";
    if (controller_size != data.size() - at) return "data goes on after the controller state";
    // One object has one state, the component's.
    if (single_ && controller_size > 0) return "controller state given for a plug-in that has none apart";

    // Kept to put back should the plug-in refuse the new one.
    MemoryStream before;
    component_->getState(&before);
    MemoryStream component(data.data() + 8, component_size);
    if (component_->setState(&component) != kResultOk) {
        MemoryStream restore(before.data().data(), before.data().size());
        component_->setState(&restore);
        return "the plug-in refused its component state";
    }
    // A new stream over the same bytes, since the component has already read from the first one.
    MemoryStream for_controller(data.data() + 8, component_size);
    if (!single_) controller_->setComponentState(&for_controller);
    // The controller's own state follows the component's, so it is applied on top of what
    // setComponentState() set.
    if (controller_size > 0) {
        MemoryStream controller(data.data() + at, controller_size);
        controller_->setState(&controller);
    }
    // The board still holds the values from before the new state, so each is read again from the
    // controller.
    for (int32 i = 0; i < board_.count(); ++i) board_.show(i, controller_->getParamNormalized(board_.id(i)));
    return {};
}

bool Vst3Processor::queue_event(const TimedEvent& event) {
    // A full queue refuses the event rather than growing, so push_back never reallocates. Only a
    // process() call that runs the processor empties it.
    if (event.size == 0 || queued_.size() == kQueuedEvents) return false;  // SysEx is not kept between calls
    queued_.push_back(event);                                              // within the room reserved
    return true;
}

PluginFacts Vst3Processor::facts() {
    PluginFacts out;
    out.version = version_number(class_.version);
    out.name = class_.name;
    out.product = class_.name;
    // The factory's vendor fills in for a class that names none.
    out.vendor = class_.vendor.empty() ? module_->factory_vendor() : class_.vendor;
    out.format = "VST3";
    return out;
}

}  // namespace sondrel
