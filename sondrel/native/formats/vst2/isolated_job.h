// A render's job for an isolated plug-in: what both sides read and write of
// it (the job's data, a stage's state), and the parent's side, a SpanRunner
// over the proxy's link. The host process's side is vsthost/serve_job.cpp.
// Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/processor/automation.h"
#include "native/formats/vst2/isolated_link.h"
#include "native/host/span_runner.h"
#include "native/host/stage.h"
#include "native/processor/transport.h"

namespace sondrel {
namespace isolated {

// What a span's answer says besides the state (Reply::result).
enum class SpanResult : std::int64_t { ok = 0, no_memory = 1, not_begun = 2 };

// The job as the host process reads it back: the render's settings for the
// stage, its transport, its events and its automation.
struct ReadJob {
    RenderJob job;  // compensate, auto_tail, tail_window, plan (pointing at `plan`), step
    TailPlan plan;
    bool has_plan = false;
    Tempo tempo;
    std::vector<TimedEvent> events;  // SysEx bytes in sysex_bytes
    std::vector<unsigned char> sysex_bytes;
    VstInt32 recording_frames = 0;  // the events' recording
    AutomationSchedule automation;
};

// The bytes stage k's job takes in the data; 0 when it cannot be sent (no tempo given).
std::size_t job_bytes(const RenderJob& job, std::size_t k);
// Writes it there (job_bytes of room).
void write_job(const RenderJob& job, std::size_t k, unsigned char* data);
// Reads what write_job wrote; false when the data is not such a job or memory ran out.
bool read_job(const unsigned char* data, std::size_t size, ReadJob* out);

// A stage's state as it crosses, and back: out_end is where its output reaches.
JobState job_state(const Stage& s, long long out_end);
// False when the state names no phase.
bool set_job_state(Stage& s, const JobState& state);

// What a job's client needs of the proxy it runs over (isolated_proxy.cpp).
class JobCalls {
public:
    // Asked between slices of a span's sleep: false sets the header's job_stop.
    class Tick {
    public:
        virtual bool tick() = 0;

    protected:
        ~Tick() = default;
    };
    virtual Link& link() = 0;
    // Sends the request written in the header (its call, fields and data) and
    // waits for the answer, which reply() then holds. A span's wait sleeps,
    // asks tick (null: none) each slice and times each call of the plug-in by
    // its own limit from the host process's beats; an interruption of the
    // caller sets job_stop and *stopped and the wait goes on. False when the
    // plug-in failed (or broke the protocol).
    virtual bool exchange(Tick* tick, bool* stopped) = 0;
    virtual const Reply& reply() const = 0;
    // The standard failure of a host process that broke the protocol.
    virtual void broke(const std::string& what) = 0;

protected:
    ~JobCalls() = default;
};

// The parent's side of jobs over one proxy.
std::unique_ptr<SpanRunner> job_client(JobCalls& calls);

}  // namespace isolated
}  // namespace sondrel
