// The link between an isolated plug-in's proxy (in the hosting process) and
// the plug-in host process that runs the plug-in: a shared memory area (memfd)
// holding the request, the reply and the call's data (a sleeping side waits on
// a futex there), and one end of a socket pair, used only to notice that the
// other side has gone. Used by both sides; never touches Python.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "native/base/not_copyable.h"
#include "vst/vst2.h"

namespace sondrel {
namespace isolated {

// Descriptors the host process finds its link on.
constexpr int kChildSocketFd = 3;
constexpr int kChildAreaFd = 4;

// Both sides' version of this layout: our mark in the high bytes, the version
// in the low. A host program that answers with another is not ours to use.
constexpr std::uint32_t kProtocol = 0x53564800u | 4u;

enum class Call : std::uint32_t {
    Load = 1,          // data: the plug-in path; refused: the loader's message and reason (zero-terminated each)
    Dispatch,          // opcode, index, value, opt; data per opcode (see isolated_proxy.cpp)
    SetParameter,      // index, opt
    GetParameter,      // index -> fvalue
    Process,           // the input table, distinct inputs, then outputs, frames each; outputs accumulate;
                       // the plug-in is answered `time` when it asks the time meanwhile
    ProcessReplacing,  // the same, outputs replaced
    JobBegin,          // data: a render's job for the plug-in (native/host/isolated_job.h); result 1, or 0 when
                       // it cannot be had there (no memory): the render then goes piece by piece
    JobSpan,           // state, budget, in_end, finished; data: the input rows -> state, frames; data: the output
                       // rows, frames each
    JobEnd,            // the job's transport stopped, its events forgotten
};

// A render's stage as it stands between spans of its job (native/host/stage.h),
// the same on both sides: the host process runs the span from it and answers
// with it as the span left it.
struct JobState {
    std::int64_t at, skip, extra, target, rendered, silent_since, tail_from;
    std::int64_t out_end;  // the frame its output has reached
    std::int32_t phase, piece, quiet, limit;
    std::int32_t given, spread;  // the stage's input wiring
};

struct Request {
    std::uint32_t protocol;  // kProtocol, first wherever the layout changes
    std::uint32_t call;
    VstInt32 opcode, index, frames;
    std::int64_t value;
    float opt;
    // The instance's rate and block size now, which its plug-in is answered.
    float samplerate;
    VstInt32 blocksize;
    VstInt32 inputs, outputs;  // the plug-in's channels in a processing call
    VstInt32 distinct_inputs;  // input channels in the data area: inputs that are one buffer go once
    std::uint64_t size;        // data bytes
    std::uint64_t area;        // size of the shared area as the parent made it
    VstTimeInfo time;          // processing: the instance's time for this piece
    // JobSpan: the stage, the frames it may run in all (whole pieces), and its
    // input: rows of frames [state.at, in_end) up to budget, in_end the frame
    // its input reaches, finished when no more comes.
    JobState state;
    std::int64_t budget, in_end;
    VstInt32 finished, rows_in;
};

// What the proxy mirrors of the plug-in's record after every call.
struct EffectFields {
    VstInt32 numPrograms, numParams, numInputs, numOutputs, flags, initialDelay, uniqueID, version;
    float ioRatio;
    VstInt32 has_process, has_replacing, has_set_parameter, has_get_parameter;
};

struct Reply {
    std::uint32_t protocol;  // kProtocol of the host program
    std::int64_t result;
    float fvalue;
    std::uint64_t size;  // data bytes
    std::uint64_t area;  // size of the shared area, grown by the host process if it needed more (never shrunk:
                         // the parent seals the file against shrinking before the host process gets it)
    VstInt32 loaded;     // Load: 1, or 0 with the loader's message as data
    VstInt32 told_blocksize;
    EffectFields fields;
    // JobSpan: the stage after it, and the output frames (each row) in the data.
    JobState state;
    std::int64_t frames;
};

// Each side says whether it sleeps and on which CPU it last began to work
// (1 + its number; 0 before it has). Only the waits read them, to choose
// between spinning and sleeping: a false value costs time, nothing more.
struct Header {
    alignas(64) std::atomic<std::uint32_t> request_seq;
    std::atomic<std::uint32_t> child_sleeping;
    std::atomic<std::uint32_t> child_cpu;
    alignas(64) std::atomic<std::uint32_t> reply_seq;
    std::atomic<std::uint32_t> parent_sleeping;
    std::atomic<std::uint32_t> parent_cpu;
    // While a span runs: before each call into the plug-in the host process
    // sets job_calling (the frames of a processing call, 0 for any other) and
    // bumps job_beat, so the parent times each call by its own limit; after
    // each piece it stores its stage's progress (done, total and the frames
    // ready to hand on, as an in-process render counts them). job_stop set by
    // the parent ends the span after the piece it is in.
    alignas(64) std::atomic<std::uint32_t> job_beat;
    std::atomic<std::uint32_t> job_calling;
    std::atomic<std::uint32_t> job_stop;
    std::atomic<std::int64_t> job_done, job_total, job_ready;
    alignas(64) Request request;
    Reply reply;
};

// A side that expects an answer soon waits this long on its core before it
// sleeps: the round trip of a short call then costs no wake-up. Spinning
// longer takes the core the other side may need on a busy machine.
constexpr double kSpinQuery = 100e-6;
// Processing a block takes longer; past this the waiter sleeps and gives its
// core to the plug-in's process.
constexpr double kSpinProcess = 30e-6;
// While most recent answers came within this, a side spins this long: when
// every core is busy, a side that sleeps loses its core to another process
// and is woken late, a whole time slice of that process, while a side that
// spins keeps its share. Calls paced further apart (a stream played in real
// time) keep the short spins above.
constexpr double kSpinSteady = 1e-3;

// The data room a render's job takes (the area grows to it): its spans run as
// many whole pieces as their input and output rows fit, 65536 frames of stereo
// in and out (1.5 s at 44.1 kHz). Larger spans save few round trips more and
// take the rows out of the caches: each crosses the area and back.
constexpr std::size_t kJobArea = std::size_t(1) << 20;
// The most a job's data may take (its curves of a value a frame, a million of
// them): the area grows to hold it. A larger job renders piece by piece.
constexpr std::size_t kMaxJobData = std::size_t(4) << 20;

// The data of a call starts here in the area.
constexpr std::size_t kDataOffset = 4096;
static_assert(sizeof(Header) <= kDataOffset, "the header fits before the data");
// The area starts this large and grows (never shrinks) with the largest call.
constexpr std::size_t kInitialArea = kDataOffset + 256 * 1024;
// Neither side maps more than this: a larger area in a reply is a broken one.
constexpr std::size_t kMaxArea = std::size_t(1) << 40;

// How the pointer argument of a dispatcher call crosses to the host process.
enum class Payload {
    None,        // no pointer; a call that gives one anyway is answered 0, not sent
    TextOut,     // a text buffer the plug-in writes (kVstTextSize bytes, zeroed first)
    TextIn,      // a zero-terminated text the plug-in reads
    TextInOut,   // a text the plug-in reads and may write back
    ParamProps,  // VstParameterProperties, both ways
    PinProps,    // VstPinProperties, both ways
    Events,      // VstEvents: the events are copied (native/formats/vst2/isolated_events.h)
    ChunkGet,    // void**: the plug-in's chunk comes back as data
    ChunkSet,    // value bytes at the pointer
    Refused,     // editor windows, which a process of their own cannot show: answered 0, not sent
};
Payload payload_of(VstInt32 opcode);

// Processing data starts with a table: for each input, which of the distinct
// input channels it is (an int32 each), padded to this many bytes.
constexpr std::size_t table_bytes(std::size_t inputs) {
    return (inputs * sizeof(VstInt32) + 63) & ~std::size_t(63);
}

// Events data: the count, then the events (native/formats/vst2/isolated_events.h).
constexpr std::size_t kEventsOffset = 8;

// Interrupted: the waiter's interrupted() said so; the answer may still come.
enum class Wait { Ready, Ended, TimedOut, Interrupted };

// What the waiting thread's caller does while a wait sleeps; each may be null.
struct WaitHooks {
    bool (*interrupted)();  // asked between slices of sleep: true gives the wait up
    void (*sleeping)();     // before each slice
    void (*woken)();        // after it
};

// Asks the kernel for short time slices for the calling thread (the host
// process's, which waits for requests): on a machine whose cores are all
// busy, a thread woken with a shorter slice than the running one's takes the
// core at once, instead of after the rest of that one's slice. Not a
// priority: it runs no more often, only in shorter turns.
void ask_short_slices();

class Link : NotCopyable {
public:
    Link() = default;
    ~Link() { close(); }

    // Takes the descriptors over and maps the area at its current size.
    bool open(int socket_fd, int area_fd);
    void close();

    Header* header() const { return reinterpret_cast<Header*>(base_); }
    unsigned char* data() const { return base_ + kDataOffset; }
    // The data from offset on as samples, which both sides write and read as
    // floats (processing data: after the table, 64-byte aligned).
    float* samples(std::size_t offset) const {
        // cppcheck-suppress invalidPointerCast ; shared memory that holds floats there
        return reinterpret_cast<float*>(data() + offset);
    }
    std::size_t capacity() const { return mapped_ > kDataOffset ? mapped_ - kDataOffset : 0; }
    std::size_t mapped() const { return mapped_; }

    // Makes at least data_bytes of data room, growing the shared file if needed.
    bool reserve(std::size_t data_bytes);
    // Maps the area anew at the size the other side has made it; false when
    // the file is not that large (or cannot be mapped).
    bool follow(std::size_t area);

    // Bumps seq and wakes the other side if it sleeps.
    void post(std::atomic<std::uint32_t>& seq, std::atomic<std::uint32_t>& other_sleeping);
    // Until seq moves past seen: spins for up to spin_s (kSpinSteady while
    // the answers come that soon; never when spin_s is 0, nor while the
    // other side works on this CPU, other_cpu, where the spin would only
    // keep it from running), then sleeps on seq (a futex in the area) in
    // slices. my_cpu is set to where this side goes on to work. A negative timeout waits for ever. Ended:
    // the other side has gone (socket closed; or, when given, child_pid has
    // ended or parent_pid is no longer our parent: a process forked from it
    // may hold its socket open). hooks, when given, are called on the
    // waiting thread.
    Wait wait(std::atomic<std::uint32_t>& seq, std::uint32_t seen, std::atomic<std::uint32_t>& sleeping,
              std::atomic<std::uint32_t>& my_cpu, const std::atomic<std::uint32_t>& other_cpu, double spin_s,
              double timeout_s, pid_t child_pid = 0, pid_t parent_pid = 0, const WaitHooks* hooks = nullptr);

    int socket() const { return socket_; }
    // Whether waits that spin spin longer while answers come soon (kSpinSteady);
    // off while a job runs, whose spans are long and whose waits sleep.
    bool steady_spins = true;

private:
    bool map(std::size_t size);
    // How long a wait whose caller asks for spin_s spins, from how soon the
    // recent answers came.
    double spin_for(double spin_s) const;
    void learn(double waited);

    int socket_ = -1, area_ = -1;
    unsigned char* base_ = nullptr;
    std::size_t mapped_ = 0;
    // The decaying share of the recent waits answered within kSpinSteady.
    double steady_ = 0.0;
};

}  // namespace isolated
}  // namespace sondrel
