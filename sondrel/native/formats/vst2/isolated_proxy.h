// An isolated plug-in as the hosting process sees it: a proxy AEffect whose
// dispatcher, parameter and processing entries forward each call to a plug-in
// host process (sondrel-vst-host --serve) that runs the real plug-in with the
// same loader and host callback. Code that drives an AEffect drives the proxy
// unchanged. A crash or hang of the plug-in ends only that process: the call
// answers 0 and the failure is kept for the caller to report. Never touches Python.
#pragma once

#include <cstdint>
#include <string>

#include "native/formats/vst2/isolated_link.h"
#include "native/base/not_copyable.h"
#include "vst/vst2.h"

namespace sondrel {

struct VstSettings;  // native/formats/vst2/vst2_time.h
class SpanRunner;    // native/host/span_runner.h

struct IsolatedLimits {
    double call_s = 10.0;    // loading and every call but processing
    double process_s = 0.0;  // processing; 0: 1 s plus 100 times the block's duration
    // Bytes of data the host process may take beyond what it holds at its start; 0: no cap.
    std::uint64_t memory_bytes = 0;
};

// Why the host process is gone.
struct IsolatedFailure {
    bool timed_out = false;
    bool refused = false;  // ended for what the plug-in claims (counts beyond reason), not by a fault
    int signal = 0;        // the signal that ended it, or 0
    int exit_status = -1;  // its exit status when it exited, or -1
    std::string text;      // "the plug-in process ended (signal 11, SIGSEGV)", "did not answer within 10 s"
};

// While one lives, the calls this thread makes to an isolated plug-in
// (processing aside) share one time limit, the plug-in's call limit: an
// operation that makes many calls (a parameter walk, a state) stops at it
// however many the plug-in claims. Nested ones belong to the outermost; a
// render inside one (IsolatedCallsApart) is not of it.
class IsolatedOperation : NotCopyable {
public:
    IsolatedOperation();
    ~IsolatedOperation();
};

// While one lives, the calls this thread makes are outside any operation,
// each with its own limit again: a render's calls around processing (its
// notes, automation, switching on) are many and each quick, and their sum
// over a long render says nothing of any one of them. An operation begun
// inside (a progress callback's get_state) is one of its own.
class IsolatedCallsApart : NotCopyable {
public:
    IsolatedCallsApart();
    ~IsolatedCallsApart();

private:
    int depth_;
    double spent_;
};

// How a plug-in process ended, from its wait status: "the plug-in process
// ended (signal 11, SIGSEGV)", "... (exit status 3)".
std::string ended_text(int status);
// Seconds as the messages give them: "10", "0.25".
std::string seconds_text(double s);

// Starts program (the host executable) and loads path in it. Returns the proxy,
// or null with either *error set to the loader's message (nothing is left
// running), or *failure filled when the process ended, hung or could not start.
// output_fd, when not negative, becomes the process's standard output and
// error (it inherits ours otherwise); it gets no other descriptor of ours but
// its link. The process and what it starts form a process group, and it is
// the subreaper of all it starts: when the proxy gives the process up, it is
// stopped, every descendant is killed, then the group and the process. detail, if given, receives the
// platform loader's own reason when the library could not be loaded. settings:
// the instance's rate and block size, told to the plug-in at load and with
// every call (null: it follows the defaults); it outlives the proxy's last call.
AEffect* isolated_plugin(const char* program, const char* path, const IsolatedLimits& limits, int output_fd,
                         const char** error, VstInt32* told_blocksize, IsolatedFailure* failure,
                         std::string* detail = nullptr, VstSettings* settings = nullptr);

// Called on the calling thread while a call of an isolated plug-in sleeps
// waiting (every few milliseconds); interrupted is also asked before each
// call: true gives the call up. It then answers 0, and so does every call on
// the thread while interrupted says true; the plug-in finishes the request on
// its own, and its next call waits for that first, within the given-up call's
// limit (a plug-in that never finishes fails then as a hung one does). Sets
// the hooks of this thread (null: none) and returns the ones set before.
const isolated::WaitHooks* isolated_wait_hooks(const isolated::WaitHooks* hooks);

bool isolated_is_proxy(const AEffect* effect);
// The runner of a render's jobs over a proxy, owned by it; null for an
// effect that is no proxy or whose process failed.
SpanRunner* isolated_span_runner(AEffect* effect);
// The failure of an isolated plug-in's process, or null while it is well. Once
// failed, the process has been killed and reaped and every call answers 0.
const IsolatedFailure* isolated_failure(const AEffect* effect);
// Ends the host process of a proxy (the plug-in is not switched off or closed
// by this) and frees it; an effect that is no proxy is left alone.
void isolated_release(AEffect* effect);

}  // namespace sondrel
