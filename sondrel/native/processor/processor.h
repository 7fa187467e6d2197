// A plug-in of any format as the host drives it. Rendering, automation, the
// transport, MIDI scheduling, progress and Ctrl-C are written against this
// only; each format (formats/<name>/) implements it over its own binary
// interface, and an isolated plug-in implements it over its host process.
// Never touches Python.
//
// Threading:
// - One thread at a time: whoever calls a method holds the plug-in instance's
//   lock (the binding with the interpreter lock released, the engine, the pull
//   chain, the host program's server), so process() never overlaps another call.
// - Lock order: the registry of live plug-ins, then an instance, then a remote
//   processor's own link lock. Nothing takes them the other way round; a chain
//   takes its links' instance locks in address order.
// - The plug-in's own threads reach the host only through the format's host
//   callback, which reads atomics and the published TimeInfo, never the lock.
// - layout() and param_count() answer from the last call between pieces, with
//   no call into the plug-in, so a driver may size itself from them cheaply.
// - No method prints: what the module prints around a call, its caller prints.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native/processor/events.h"
#include "native/processor/facts.h"
#include "native/processor/time_info.h"

namespace sondrel {

using Bytes = std::vector<unsigned char>;

// The plug-in's audio channels, never below 0.
struct ChannelLayout {
    std::int32_t inputs = 0, outputs = 0;
};

// steps 0: continuous, 2: a switch, n: n values. min/max: the plain range the
// normalised 0..1 maps to (0 and 1 where the format has no other).
struct ParamInfo {
    std::string name, label;
    std::int32_t steps = 0;
    double min = 0.0, max = 1.0;
};

struct ParamChange {
    std::int32_t index;
    float value;
};

// One piece: a pointer for every declared channel, all valid (silence and
// private copies are the caller's), outputs written over, frames at most the
// largest block prepared.
struct ProcessCall {
    const float* const * inputs = nullptr;
    float* const * outputs = nullptr;
    std::int32_t frames = 0;
    EventSpan events;                // this piece's, frames from its start
    const TimeInfo* time = nullptr;  // this piece's transport; null: the plug-in's time is left as it was
};

// Why a processor that runs in a host process of its own failed.
struct ProcessorFailure;
// What renders whole spans of a job where the plug-in runs (an isolated one).
class SpanRunner;

class Processor {
public:
    virtual ~Processor() = default;

    // The rate and the largest block any piece will have, between pieces only
    // (switched off and on around it); 0 leaves that one as it was, untold.
    // False: memory ran out.
    virtual bool prepare(double rate, std::int32_t largest_block) = 0;
    // Room for pieces of up to `count` events, before a render hands them over
    // (a piece allocates nothing). False: memory ran out.
    virtual bool prepare_events(std::size_t) { return true; }
    virtual ChannelLayout layout() const = 0;
    // Frames its output lags its input; the tail it rings after silence in (0: not said).
    virtual std::int64_t latency() = 0;
    virtual std::int64_t tail() = 0;
    // Forgets what it holds of earlier audio (switched off and on).
    virtual void reset() = 0;
    // Whether the host can call its processing at all.
    virtual bool drivable() const { return true; }
    // Audio: no allocation, no lock but the format's own, no printing.
    virtual void process(const ProcessCall& call) = 0;

    // Parameters, normalised 0..1 (the caller has checked every value).
    virtual std::int32_t param_count() const = 0;
    virtual ParamInfo param_info(std::int32_t index) = 0;
    virtual float get_param(std::int32_t index) = 0;
    virtual void set_param(std::int32_t index, float value) = 0;
    // Automation's batch before a piece: set_param of each, in order, by default.
    virtual void set_params(const ParamChange* changes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) set_param(changes[i].index, changes[i].value);
    }
    // A normalised value in the parameter's own units (ParamInfo's min..max),
    // and back, clamped to 0..1. A format with no units of its own has the
    // normalised value as its plain one.
    virtual double to_plain(std::int32_t, float normalised) { return std::clamp(normalised, 0.0f, 1.0f); }
    virtual float from_plain(std::int32_t, double plain) { return static_cast<float>(std::clamp(plain, 0.0, 1.0)); }
    // The value as the plug-in shows it, padding stripped.
    virtual std::string param_display(std::int32_t index) = 0;
    // The format's own text-to-value conversion: true with *value if it took
    // the text, which the caller then sets. A format whose conversion sets the
    // parameter itself (VST 2) answers false. The host's search over displays
    // (native/processor/param_text_search.h) is format-free and comes after.
    virtual bool param_from_text(std::int32_t, const char*, float*) { return false; }

    // Programs, where the format has them (count 0: none).
    virtual std::int32_t program_count() const { return 0; }
    virtual std::int32_t program() { return 0; }
    virtual void set_program(std::int32_t) {}
    virtual std::string program_name(std::int32_t) { return {}; }

    // The whole state. set_state returns "" or what is wrong with the data (the
    // plug-in then left as it was). Throws std::bad_alloc.
    virtual Bytes get_state() = 0;
    virtual std::string set_state(const Bytes& data) = 0;

    // A note for the next piece (a live send_midi; a render's own come in
    // ProcessCall). False: no room.
    virtual bool queue_event(const TimedEvent& event) = 0;

    // Where the song stands between pieces (a transport just stopped): what a
    // plug-in asking then is told.
    virtual void set_time(const TimeInfo&) {}

    virtual PluginFacts facts() = 0;
    // Null while well. Once failed, every call returns at once with nothing done.
    virtual const ProcessorFailure* failure() const { return nullptr; }
    // Null for one that renders where it is called.
    virtual SpanRunner* spans() { return nullptr; }
    // Switched off and closed for good; nothing is called after.
    virtual void close() {}
};

}  // namespace sondrel
