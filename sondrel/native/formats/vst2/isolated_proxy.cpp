#include "native/formats/vst2/isolated_proxy.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "native/host/isolated_descendants.h"
#include "native/formats/vst2/isolated_events.h"
#include "native/formats/vst2/isolated_job.h"
#include "native/formats/vst2/isolated_link.h"
#include "native/host/isolated_spawn.h"
#include "native/platform/platform_loader.h"
#include "native/formats/vst2/vst2_loader.h"

namespace sondrel {
namespace {

using isolated::Call;
using isolated::Payload;
using isolated::Wait;

}  // namespace

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, s >= 1000 ? "%.0f" : "%.3g", s);
    return text;
}

std::string ended_text(int status) {
    char text[96];
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        std::snprintf(text, sizeof text, "the plug-in process ended (signal %d, SIG%s)", sig,
                      abbrev ? abbrev : "?");
    } else {
        std::snprintf(text, sizeof text, "the plug-in process ended (exit status %d)", WEXITSTATUS(status));
    }
    return text;
}

namespace {

// Whether the child has stopped (all of its threads) or ended; it is left waitable either way.
bool stopped_or_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
}

VstInt32 channels(VstInt32 declared) { return declared < 0 ? 0 : declared; }

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The operation this thread is inside (see IsolatedOperation): how deep, and
// how long its calls have taken so far.
thread_local int t_operation_depth = 0;
thread_local double t_operation_spent = 0.0;

// The counts a reply carries that size or index buffers, with what one may be.
struct CountLimit {
    VstInt32 isolated::EffectFields::*field;
    VstInt32 most;
    const char* what;
};
const CountLimit kCountLimits[] = {
    {&isolated::EffectFields::numParams, kVstMaxParams, "parameters"},
    {&isolated::EffectFields::numPrograms, kVstMaxPrograms, "programs"},
    {&isolated::EffectFields::numInputs, kVstMaxChannels, "inputs"},
    {&isolated::EffectFields::numOutputs, kVstMaxChannels, "outputs"},
};

// The calls a driver makes around processing, after it has sized its buffers
// by the counts: changes in their answers wait for a call outside driving or
// for a piece.
bool drives(VstInt32 opcode) {
    return opcode == effProcessEvents || opcode == effSetBlockSize || opcode == effSetSampleRate ||
           opcode == effMainsChanged;
}

// "2147483647 parameters, at most 1000000" for the first count beyond its limit, else empty.
std::string count_beyond(const isolated::EffectFields& f) {
    const CountLimit* beyond = std::find_if(std::begin(kCountLimits), std::end(kCountLimits),
                                            [&f](const CountLimit& limit) { return f.*limit.field > limit.most; });
    if (beyond == std::end(kCountLimits)) return std::string();
    return std::to_string(f.*beyond->field) + " " + beyond->what + ", at most " + std::to_string(beyond->most);
}

thread_local const isolated::WaitHooks* t_hooks = nullptr;

// A span's wait sleeps in slices this long, between which it looks at the beats, the progress and the caller.
constexpr double kJobSliceSeconds = 10e-3;

class IsolatedPlugin;

// The proxy as its jobs' client calls it (no virtual functions of the proxy's
// own: it is made lazily, at the first job).
class JobPort final : public isolated::JobCalls {
public:
    explicit JobPort(IsolatedPlugin& plugin) : plugin_(plugin) {}
    isolated::Link& link() override;
    bool exchange(Tick* tick, bool* stopped) override;
    const isolated::Reply& reply() const override;
    void broke(const std::string& what) override;

private:
    IsolatedPlugin& plugin_;
};

class IsolatedPlugin {
public:
    AEffect proxy{};

    IsolatedPlugin(const IsolatedLimits& limits, VstSettings* settings) : limits_(limits), settings_(settings) {
        // Found there by the host layer, as for a plug-in in this process.
        proxy.resvd2 = reinterpret_cast<VstIntPtr>(settings_);
    }
    ~IsolatedPlugin() { end(SIGKILL); }

    bool start(const char* program, int output_fd);
    bool load(const char* path, const char** error, VstInt32* told, std::string* detail);

    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt);
    void set_parameter(VstInt32 index, float value);
    float get_parameter(VstInt32 index);
    void process(Call call, float** inputs, float** outputs, VstInt32 frames);

    const IsolatedFailure* failure() const { return failed_ ? &failure_ : nullptr; }
    // Its jobs' client, made at the first (null when memory ran out).
    SpanRunner* runner() {
        if (!port_) port_.reset(new (std::nothrow) JobPort(*this));
        if (port_ && !runner_) runner_ = isolated::job_client(*port_);
        return runner_.get();
    }

    isolated::Link& link() { return link_; }
    // See isolated::JobCalls::exchange.
    bool exchange(isolated::JobCalls::Tick* tick, bool* stopped);
    // The answer to the last call, as it was when it came: the host process
    // may write its area at any time, so only this copy is checked and used.
    const isolated::Reply& reply() const { return reply_; }
    void broke(const std::string& what) { fail_protocol(what); }

private:
    isolated::Request& request() { return link_.header()->request; }
    // The limit of a processing call of n frames.
    double process_limit(std::size_t n) const {
        return limits_.process_s > 0 ? limits_.process_s
                                     : 1.0 + 100.0 * static_cast<double>(n) / std::max(settings_->rate(), 1.0f);
    }
    // The request's fields every call carries; returns the area as sent.
    std::size_t stamp();
    // Whether a call may be sent: not failed, not of a forked copy, not given up by the caller.
    bool may_call();
    // Sends the request and waits for the answer; false when the process failed
    // (or broke the protocol). A processing call has its own time limit, and
    // counts in its answer wait for a call outside driving (see publish).
    bool call(double timeout_s, bool processing = false);
    // Whether the answer just copied keeps to the protocol; else the failure.
    bool checked_reply(std::size_t area_sent);
    // Shows the counts of the reply in the proxy's record.
    void publish(bool counts);
    // Waits for the answer to a request given up by the caller; false when the process failed meanwhile.
    bool settle_owed();
    void fail_timed_out(double limit_s);
    void fail_unfinished();
    void fail_protocol(const std::string& what);
    void fail_ended();
    // What ended_text says of a process that ended by itself, with its memory limit named if it had one.
    std::string ended(const std::string& text) const;
    // Kills (with sig, if still running) and reaps the process, closes the link.
    void end(int sig);

    IsolatedLimits limits_;
    // The instance's rate and block size, which every request carries.
    VstSettings* settings_;
    // The host process is this process's child: a copy of it made by fork
    // neither talks to it nor ends it.
    const pid_t creator_ = getpid();
    pid_t pid_ = -1;
    std::string program_;
    isolated::Link link_;
    isolated::Reply reply_{};
    bool loaded_ = false;  // the plug-in's load has been answered
    bool failed_ = false;
    IsolatedFailure failure_;
    // A request given up by an interrupted caller, whose answer the next call waits for first.
    bool owed_ = false;
    std::uint32_t owed_seen_ = 0;
    double owed_limit_ = 0;
    std::size_t owed_area_ = 0;         // the area as that request was sent
    std::vector<unsigned char> chunk_;  // the last chunk got, valid until the next one
    std::mutex mutex_;                  // one call at a time over the link
    std::unique_ptr<JobPort> port_;
    std::unique_ptr<SpanRunner> runner_;
};

isolated::Link& JobPort::link() { return plugin_.link(); }
bool JobPort::exchange(Tick* tick, bool* stopped) { return plugin_.exchange(tick, stopped); }
const isolated::Reply& JobPort::reply() const { return plugin_.reply(); }
void JobPort::broke(const std::string& what) { plugin_.broke(what); }

IsolatedPlugin* owner(AEffect* e) { return reinterpret_cast<IsolatedPlugin*>(e->resvd1); }

VstIntPtr VSTCALLBACK proxy_dispatcher(AEffect* e, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                       float opt) {
    return owner(e)->dispatch(opcode, index, value, ptr, opt);
}
void VSTCALLBACK proxy_set_parameter(AEffect* e, VstInt32 index, float value) {
    owner(e)->set_parameter(index, value);
}
float VSTCALLBACK proxy_get_parameter(AEffect* e, VstInt32 index) { return owner(e)->get_parameter(index); }
void VSTCALLBACK proxy_process(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
    owner(e)->process(Call::Process, inputs, outputs, frames);
}
void VSTCALLBACK proxy_replacing(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
    owner(e)->process(Call::ProcessReplacing, inputs, outputs, frames);
}

// A descriptor of ours, moved above the ones the child is given, so that the
// child's dup2 always copies (and clears close-on-exec).
int high_copy(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 10); }

bool IsolatedPlugin::start(const char* program, int output_fd) {
    auto cannot_start = [&](int error) {
        failed_ = true;
        failure_.text = std::string("the plug-in host program could not be started: ") + program + ": " +
                        std::strerror(error);
        return false;
    };
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return cannot_start(errno);
    program_ = program;
    // Sealed against shrinking before the host process has it: whatever runs
    // there can never take pages from under a mapping of ours.
    const int area = memfd_create("sondrel-vst-host", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (area < 0 || ftruncate(area, static_cast<off_t>(isolated::kInitialArea)) != 0 ||
        fcntl(area, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        const int error = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        if (area >= 0) ::close(area);
        return cannot_start(error);
    }
    const int child_socket = high_copy(pair[1]);
    ::close(pair[1]);
    const int child_area = high_copy(area);
    const int child_output = output_fd >= 0 ? high_copy(output_fd) : -1;
    int started = -1;
    // Told who its parent is, so it knows whether that has gone before it asked to end with it.
    const std::string parent = std::to_string(getpid());
    std::string memory = std::to_string(limits_.memory_bytes);
    posix_spawn_file_actions_t actions;
    if (child_socket >= 0 && child_area >= 0 && (output_fd < 0 || child_output >= 0) &&
        posix_spawn_file_actions_init(&actions) == 0) {
        posix_spawn_file_actions_adddup2(&actions, child_socket, isolated::kChildSocketFd);
        posix_spawn_file_actions_adddup2(&actions, child_area, isolated::kChildAreaFd);
        if (child_output >= 0) {
            posix_spawn_file_actions_adddup2(&actions, child_output, 1);
            posix_spawn_file_actions_adddup2(&actions, child_output, 2);
        }
        // Nothing else of ours: an inheritable descriptor of the caller's stays out of the plug-in's reach.
        posix_spawn_file_actions_addclosefrom_np(&actions, isolated::kChildAreaFd + 1);
        std::vector<char*> argv = {const_cast<char*>(program), const_cast<char*>("--serve"),
                                   const_cast<char*>(parent.c_str())};
        if (limits_.memory_bytes) argv.insert(argv.end(), {const_cast<char*>("--memory-limit"), memory.data()});
        argv.push_back(nullptr);
        started = spawn_host_process(&pid_, program, &actions, argv.data());
        posix_spawn_file_actions_destroy(&actions);
    }
    for (int fd : {child_socket, child_area, child_output})
        if (fd >= 0) ::close(fd);
    if (started != 0) {
        const int error = started > 0 ? started : errno;
        pid_ = -1;
        ::close(pair[0]);
        ::close(area);
        return cannot_start(error);
    }
    if (!link_.open(pair[0], area)) {
        failed_ = true;
        failure_.text = "the plug-in host process could not be given its shared memory";
        end(SIGKILL);
        return false;
    }
    return true;
}

bool IsolatedPlugin::load(const char* path, const char** error, VstInt32* told, std::string* detail) {
    const std::size_t n = std::strlen(path) + 1;
    if (!link_.reserve(n)) {
        failed_ = true;
        failure_.text = "the plug-in path is too long";
        end(SIGKILL);
        return false;
    }
    std::memcpy(link_.data(), path, n);
    request() = isolated::Request{};
    request().call = static_cast<std::uint32_t>(Call::Load);
    request().size = n;
    const VstInt32 asked = settings_->block();
    if (!call(limits_.call_s)) return false;
    if (!reply().loaded) {
        // The loader's own message: one of its constants when it is one.
        static thread_local std::string other;  // a scan loads from several threads
        const char* text = reinterpret_cast<const char*>(link_.data());
        const std::size_t size = std::min<std::size_t>(reply().size, link_.capacity());
        const std::size_t len = strnlen(text, size);
        other.assign(text, len);
        if (detail && len < size) detail->assign(text + len + 1, strnlen(text + len + 1, size - len - 1));
        *error = other.c_str();
        for (const char* known : {kErrNotLoaded, kErrNoEntry, kErrNotInstantiated, kErrNotVst})
            if (other == known) *error = known;
        end(SIGKILL);
        return false;
    }
    // The block size told there sizes the pieces here.
    if (reply().told_blocksize < 0 || reply().told_blocksize > asked) {
        fail_protocol("it tells of a block size of " + std::to_string(reply().told_blocksize) + ", more than the " +
                      std::to_string(asked) + " asked");
        return false;
    }
    *told = reply().told_blocksize;
    const isolated::EffectFields& f = reply().fields;
    loaded_ = true;
    proxy.magic = kEffectMagic;
    proxy.dispatcher = proxy_dispatcher;
    proxy.process = f.has_process ? proxy_process : nullptr;
    proxy.processReplacing = f.has_replacing ? proxy_replacing : nullptr;
    proxy.setParameter = f.has_set_parameter ? proxy_set_parameter : nullptr;
    proxy.getParameter = f.has_get_parameter ? proxy_get_parameter : nullptr;
    proxy.resvd1 = reinterpret_cast<VstIntPtr>(this);
    return true;
}

bool IsolatedPlugin::may_call() {
    if (failed_) return false;
    if (getpid() != creator_) {
        failed_ = true;
        failure_.text = "the plug-in process belongs to the process this one was forked from";
        pid_ = -1;
        link_.close();
        return false;
    }
    // A caller that gave up sends nothing more.
    const isolated::WaitHooks* hooks = t_hooks;
    return !(hooks && hooks->interrupted && hooks->interrupted()) && !(owed_ && !settle_owed());
}

std::size_t IsolatedPlugin::stamp() {
    isolated::Header* h = link_.header();
    h->request.protocol = isolated::kProtocol;
    h->request.samplerate = settings_->rate();
    h->request.blocksize = settings_->block();
    h->request.area = link_.mapped();
    // Read before the host process can touch the request.
    return link_.mapped();
}

bool IsolatedPlugin::exchange(isolated::JobCalls::Tick* tick, bool* stopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!may_call()) return false;
    const std::size_t area_sent = stamp();
    isolated::Header* h = link_.header();
    h->job_stop.store(0, std::memory_order_relaxed);
    std::uint32_t beat = h->job_beat.load(std::memory_order_acquire);
    const std::uint32_t seen = h->reply_seq.load(std::memory_order_acquire);
    link_.post(h->request_seq, h->child_sleeping);
    // Each call of the plug-in in a span has its own limit, from the beat that
    // began it: a hang is found as soon as one outside a span.
    double limit = limits_.call_s, deadline = now() + limit;
    isolated::WaitHooks hooks = t_hooks ? *t_hooks : isolated::WaitHooks{nullptr, nullptr, nullptr};
    const auto stop = [&] {
        h->job_stop.store(1, std::memory_order_release);
        hooks.interrupted = nullptr;
        *stopped = true;
    };
    for (;;) {
        const double left = deadline - now();
        const Wait w = link_.wait(h->reply_seq, seen, h->parent_sleeping, h->parent_cpu, h->child_cpu, 0,
                                  std::max(std::min(left, kJobSliceSeconds), 0.0), pid_, 0, &hooks);
        if (w == Wait::Ready) break;
        if (w == Wait::Ended) {
            fail_ended();
            return false;
        }
        if (w == Wait::Interrupted) {
            // Stopped between pieces there; the answer still comes.
            stop();
            continue;
        }
        const std::uint32_t now_beat = h->job_beat.load(std::memory_order_acquire);
        if (now_beat != beat) {
            beat = now_beat;
            const std::uint32_t frames = h->job_calling.load(std::memory_order_relaxed);
            limit = frames ? process_limit(frames) : limits_.call_s;
            deadline = now() + limit;
        }
        if (tick && !*stopped && !tick->tick()) stop();
        if (now() >= deadline) {
            fail_timed_out(limit);
            return false;
        }
    }
    reply_ = link_.header()->reply;
    if (!checked_reply(area_sent)) return false;
    publish(true);
    if (tick && !*stopped && !tick->tick()) *stopped = true;
    return true;
}

bool IsolatedPlugin::call(double timeout_s, bool processing) {
    if (!may_call()) return false;
    const std::size_t area_sent = stamp();
    isolated::Header* h = link_.header();
    const isolated::WaitHooks* hooks = t_hooks;
    // A driver sizes its tables from the counts before each piece, so counts a
    // piece changed take effect from the next one; the calls it makes between
    // sizing and processing hold them (see drives).
    const bool holds_counts = h->request.call == static_cast<std::uint32_t>(Call::Dispatch) &&
                              drives(h->request.opcode);
    // Inside an operation, its calls share the plug-in's call limit.
    const bool in_operation = !processing && t_operation_depth > 0;
    double limit = timeout_s;
    bool operation_limit = false;
    if (in_operation && limits_.call_s - t_operation_spent < limit) {
        limit = limits_.call_s - t_operation_spent;
        operation_limit = true;
        if (limit <= 0) {
            fail_unfinished();
            return false;
        }
    }
    const double began = in_operation ? now() : 0.0;
    const std::uint32_t seen = h->reply_seq.load(std::memory_order_acquire);
    link_.post(h->request_seq, h->child_sleeping);
    const Wait w = link_.wait(h->reply_seq, seen, h->parent_sleeping, h->parent_cpu, h->child_cpu,
                              processing ? isolated::kSpinProcess : isolated::kSpinQuery, limit, pid_, 0, hooks);
    if (in_operation) t_operation_spent += now() - began;
    if (w == Wait::Interrupted) {
        owed_ = true;
        owed_seen_ = seen;
        owed_limit_ = limit;
        owed_area_ = area_sent;
        return false;
    }
    if (w == Wait::TimedOut) {
        if (operation_limit)
            fail_unfinished();
        else
            fail_timed_out(timeout_s);
        return false;
    }
    if (w == Wait::Ended) {
        fail_ended();
        return false;
    }
    reply_ = link_.header()->reply;
    if (!checked_reply(area_sent)) return false;
    publish(!holds_counts);
    return true;
}

bool IsolatedPlugin::checked_reply(std::size_t area_sent) {
    const isolated::Reply& r = reply_;
    if (r.protocol != isolated::kProtocol) {
        failed_ = true;
        char text[64];
        std::snprintf(text, sizeof text, "it answered protocol %#x, this module speaks %#x", r.protocol,
                      isolated::kProtocol);
        failure_.text = "the plug-in host program " + program_ + " is not this module's (" + text + ")";
        end(SIGKILL);
        return false;
    }
    if (r.area < area_sent || !link_.follow(r.area)) {
        fail_protocol("its shared area of " + std::to_string(r.area) + " bytes is beyond the file");
        return false;
    }
    // The host process grows the area only for a reply's data, as the link grows
    // it: to that data, or to twice what it was, in whole pages.
    const std::size_t needed = (isolated::kDataOffset + std::min<std::size_t>(r.size, isolated::kMaxArea) + 4095) &
                               ~std::size_t(4095);
    if (r.area > std::max(2 * area_sent, needed)) {
        fail_protocol("its shared area of " + std::to_string(r.area) + " bytes is more than its reply needs");
        return false;
    }
    if (r.size > link_.capacity()) {
        fail_protocol("its reply of " + std::to_string(r.size) + " bytes is beyond the shared area");
        return false;
    }
    // Counts beyond reason: a plug-in that claims them at load is refused;
    // one that comes to claim them later has broken what it was loaded with.
    const std::string beyond = count_beyond(r.fields);
    if (beyond.empty()) return true;
    if (loaded_) {
        fail_protocol("it claims " + beyond);
        return false;
    }
    failed_ = true;
    failure_.refused = true;
    failure_.text = "the plug-in claims " + beyond;
    end(SIGKILL);
    return false;
}

void IsolatedPlugin::publish(bool counts) {
    const isolated::EffectFields& f = reply_.fields;
    // Counts size and index the buffers of whoever drives the proxy: they
    // change only after a piece or at calls outside driving (see drives),
    // never between a driver's sizing of a piece and its processing.
    if (counts) {
        proxy.numPrograms = f.numPrograms;
        proxy.numParams = f.numParams;
        proxy.numInputs = f.numInputs;
        proxy.numOutputs = f.numOutputs;
    }
    proxy.flags = f.flags;
    proxy.initialDelay = f.initialDelay;
    proxy.uniqueID = f.uniqueID;
    proxy.version = f.version;
    proxy.ioRatio = f.ioRatio;
}

bool IsolatedPlugin::settle_owed() {
    isolated::Header* h = link_.header();
    const Wait w = link_.wait(h->reply_seq, owed_seen_, h->parent_sleeping, h->parent_cpu, h->child_cpu, 0,
                              owed_limit_, pid_, 0, t_hooks);
    if (w == Wait::Interrupted) return false;
    if (w == Wait::TimedOut) {
        fail_timed_out(owed_limit_);
        return false;
    }
    if (w == Wait::Ended) {
        fail_ended();
        return false;
    }
    // Its answer is checked like any other, and its counts taken.
    reply_ = link_.header()->reply;
    if (!checked_reply(owed_area_)) return false;
    publish(true);
    owed_ = false;
    return true;
}

void IsolatedPlugin::fail_timed_out(double limit_s) {
    failed_ = true;
    failure_.timed_out = true;
    failure_.text = "did not answer within " + seconds_text(limit_s) + " s";
    end(SIGKILL);
}

void IsolatedPlugin::fail_unfinished() {
    failed_ = true;
    failure_.timed_out = true;
    failure_.text = "did not finish within " + seconds_text(limits_.call_s) + " s";
    end(SIGKILL);
}

void IsolatedPlugin::fail_protocol(const std::string& what) {
    failed_ = true;
    failure_.text = "the plug-in process broke the protocol (" + what + ")";
    end(SIGKILL);
}

void IsolatedPlugin::fail_ended() {
    failed_ = true;
    if (pid_ <= 0) {
        failure_.text = ended("the plug-in process ended");
        end(SIGKILL);
        return;
    }
    // Ended by itself: a moment to become reapable, then made sure of. What it
    // left running goes with it while its pid, the group's, is still its own.
    auto reapable = [this] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
    };
    for (int i = 0; i < 1000 && !reapable(); ++i) platform::pause_ms(1);
    if (!reapable()) kill(pid_, SIGKILL);
    kill(-pid_, SIGKILL);
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got == pid_) {
        pid_ = -1;
        failure_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        failure_.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        failure_.text = ended(ended_text(status));
    } else {
        failure_.text = ended("the plug-in process ended");
    }
    end(SIGKILL);
}

std::string IsolatedPlugin::ended(const std::string& text) const {
    if (!limits_.memory_bytes) return text;
    return text + " under a memory limit of " + std::to_string(limits_.memory_bytes) + " bytes";
}

void IsolatedPlugin::end(int sig) {
    link_.close();
    if (pid_ > 0 && getpid() == creator_) {
        // Stopped, it starts nothing more, and what its descendants leave
        // orphaned comes to it: every one is in its tree, whatever group or
        // session it moved to, and goes, and with it any copy of our streams.
        kill(pid_, SIGSTOP);
        for (int i = 0; i < 1000 && !stopped_or_ended(pid_); ++i) platform::pause_ms(1);
        isolated::end_descendants(pid_);
        // The group as well: the tree is read from /proc, which a system may not show.
        kill(-pid_, sig);
        kill(pid_, sig);  // should it have left the group
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

VstIntPtr IsolatedPlugin::dispatch(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Payload payload = isolated::payload_of(opcode);
    // A chunk asked of a gone plug-in is none, not whatever the pointer held.
    if (payload == Payload::ChunkGet && ptr) *static_cast<void**>(ptr) = nullptr;
    if (failed_) return 0;
    if (payload == Payload::Refused || (payload == Payload::None && ptr)) return 0;
    if (payload != Payload::None && payload != Payload::ChunkGet && !ptr) return 0;
    std::size_t size = 0;
    switch (payload) {
    case Payload::TextOut: size = kVstTextSize; break;
    case Payload::TextIn:
    case Payload::TextInOut:
        size = strnlen(static_cast<const char*>(ptr), kVstTextSize - 1) + 1;
        if (!link_.reserve(kVstTextSize)) return 0;
        std::memcpy(link_.data(), ptr, size - 1);
        link_.data()[size - 1] = 0;
        break;
    case Payload::ParamProps:
    case Payload::PinProps:
        size = payload == Payload::ParamProps ? sizeof(VstParameterProperties) : sizeof(VstPinProperties);
        std::memcpy(link_.data(), ptr, size);
        break;
    case Payload::Events: {
        const VstEvents& events = *static_cast<const VstEvents*>(ptr);
        size = isolated::events_size(events);
        if (!link_.reserve(size)) return 0;
        isolated::write_events(events, link_.data());
        break;
    }
    case Payload::ChunkSet:
        // With zero bytes after it, not counted, as an in-process plug-in gets it.
        size = value > 0 ? static_cast<std::size_t>(value) : 0;
        if (!link_.reserve(size + kChunkPadding)) return 0;  // size came from a VstIntPtr: no overflow
        if (size) std::memcpy(link_.data(), ptr, size);
        std::memset(link_.data() + size, 0, kChunkPadding);
        break;
    default: break;
    }
    isolated::Request& r = request();
    r = isolated::Request{};
    r.call = static_cast<std::uint32_t>(Call::Dispatch);
    r.opcode = opcode;
    r.index = index;
    r.value = value;
    r.opt = opt;
    r.size = size;
    if (!call(limits_.call_s)) return 0;
    const VstIntPtr result = static_cast<VstIntPtr>(reply().result);
    const unsigned char* back = link_.data();
    switch (payload) {
    case Payload::TextOut:
    case Payload::TextInOut: {
        // Up to and with the terminating zero, never past the text buffer.
        const std::size_t len = strnlen(reinterpret_cast<const char*>(back), kVstTextSize);
        std::memcpy(ptr, back, std::min(len + 1, kVstTextSize));
        break;
    }
    case Payload::ParamProps:
    case Payload::PinProps: std::memcpy(ptr, back, size); break;
    case Payload::ChunkGet: {
        const std::size_t n = std::min<std::size_t>(reply().size, link_.capacity());
        try {
            chunk_.assign(back, back + n);
        } catch (const std::bad_alloc&) {
            chunk_.clear();
        }
        if (ptr) *static_cast<void**>(ptr) = chunk_.empty() ? nullptr : chunk_.data();
        return chunk_.empty() ? 0 : static_cast<VstIntPtr>(chunk_.size());
    }
    default: break;
    }
    return result;
}

void IsolatedPlugin::set_parameter(VstInt32 index, float value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    request() = isolated::Request{};
    request().call = static_cast<std::uint32_t>(Call::SetParameter);
    request().index = index;
    request().opt = value;
    call(limits_.call_s);
}

float IsolatedPlugin::get_parameter(VstInt32 index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return 0.0f;
    request() = isolated::Request{};
    request().call = static_cast<std::uint32_t>(Call::GetParameter);
    request().index = index;
    return call(limits_.call_s) ? reply().fvalue : 0.0f;
}

void IsolatedPlugin::process(Call kind, float** inputs, float** outputs, VstInt32 frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t n = frames > 0 ? static_cast<std::size_t>(frames) : 0, bytes = n * sizeof(float);
    const VstInt32 nin = channels(proxy.numInputs), nout = channels(proxy.numOutputs);
    const std::size_t ins = static_cast<std::size_t>(nin), outs_count = static_cast<std::size_t>(nout);
    const bool replacing = kind == Call::ProcessReplacing;
    const std::size_t table = isolated::table_bytes(ins);
    if (failed_ || !link_.reserve(table + (ins + outs_count) * bytes)) {
        if (replacing)
            for (VstInt32 j = 0; j < nout; ++j) std::memset(outputs[j], 0, bytes);
        return;
    }
    // Inputs that are one buffer (a block fed to both) cross once, and stay one
    // buffer there, as the plug-in sees them in-process.
    auto* sources = reinterpret_cast<VstInt32*>(link_.data());
    float* area = link_.samples(table);
    std::size_t distinct = 0;
    for (VstInt32 i = 0; i < nin; ++i) {
        VstInt32 same = 0;
        while (same < i && inputs[same] != inputs[i]) ++same;
        if (same < i) {
            sources[i] = sources[same];
            continue;
        }
        sources[i] = static_cast<VstInt32>(distinct);
        std::memcpy(area + distinct++ * n, inputs[i], bytes);
    }
    float* outs = area + distinct * n;
    if (!replacing)
        for (std::size_t j = 0; j < outs_count; ++j) std::memcpy(outs + j * n, outputs[j], bytes);
    isolated::Request& r = request();
    r = isolated::Request{};
    r.call = static_cast<std::uint32_t>(kind);
    r.frames = static_cast<VstInt32>(n);
    r.inputs = nin;
    r.outputs = nout;
    r.distinct_inputs = static_cast<VstInt32>(distinct);
    r.size = table + (distinct + outs_count) * bytes;
    // Made for this piece here (Vst2Processor::process): the plug-in there is answered the same.
    r.time = *settings_->time.now();
    const double limit = process_limit(n);
    if (!call(limit, true)) {
        if (replacing)
            for (VstInt32 j = 0; j < nout; ++j) std::memset(outputs[j], 0, bytes);
        return;
    }
    outs = link_.samples(table) + distinct * n;
    for (std::size_t j = 0; j < outs_count; ++j) std::memcpy(outputs[j], outs + j * n, bytes);
}

}  // namespace

IsolatedOperation::IsolatedOperation() {
    if (t_operation_depth++ == 0) t_operation_spent = 0.0;
}

IsolatedOperation::~IsolatedOperation() { --t_operation_depth; }

IsolatedCallsApart::IsolatedCallsApart() : depth_(t_operation_depth), spent_(t_operation_spent) {
    t_operation_depth = 0;
}

IsolatedCallsApart::~IsolatedCallsApart() {
    t_operation_depth = depth_;
    t_operation_spent = spent_;
}

AEffect* isolated_plugin(const char* program, const char* path, const IsolatedLimits& limits, int output_fd,
                         const char** error, VstInt32* told_blocksize, IsolatedFailure* failure,
                         std::string* detail, VstSettings* settings) {
    // For a caller that gives none: the fixed defaults, nothing of its own.
    static VstSettings following;
    std::unique_ptr<IsolatedPlugin> plugin(new (std::nothrow)
                                               IsolatedPlugin(limits, settings ? settings : &following));
    if (!plugin) {
        failure->text = "out of memory";
        return nullptr;
    }
    *error = nullptr;
    VstInt32 told = 0;
    if (!plugin->start(program, output_fd) || !plugin->load(path, error, &told, detail)) {
        if (const IsolatedFailure* f = plugin->failure()) *failure = *f;
        return nullptr;
    }
    if (told_blocksize) *told_blocksize = told;
    return &plugin.release()->proxy;
}

const isolated::WaitHooks* isolated_wait_hooks(const isolated::WaitHooks* hooks) {
    const isolated::WaitHooks* previous = t_hooks;
    t_hooks = hooks;
    return previous;
}

bool isolated_is_proxy(const AEffect* effect) { return effect && effect->dispatcher == proxy_dispatcher; }

SpanRunner* isolated_span_runner(AEffect* effect) {
    return isolated_is_proxy(effect) && !owner(effect)->failure() ? owner(effect)->runner() : nullptr;
}

const IsolatedFailure* isolated_failure(const AEffect* effect) {
    return isolated_is_proxy(effect) ? owner(const_cast<AEffect*>(effect))->failure() : nullptr;
}

void isolated_release(AEffect* effect) {
    if (isolated_is_proxy(effect)) delete owner(effect);
}

}  // namespace sondrel
