#include "process_bounds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/host/isolated_descendants.h"

namespace sondrel {
namespace {

// Sent by the kernel when the thread that started this process ends.
constexpr int kParentGoneSignal = SIGHUP;

// The signals a plug-in's fault ends the process with.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// This process: a copy a plug-in forks inherits the handlers, and its own end is not ours.
pid_t g_host = 0;

// Room to end the descendants on after a stack overflow.
alignas(16) char g_fault_stack[64 * 1024];

// What the plug-in started goes with it: its tree (this process is its
// subreaper), then the group, which is this process's own (its starter made
// it so) unless it was started by hand.
void end_group(int) {
    isolated::end_descendants(getpid());
    if (getpgrp() == getpid()) kill(0, SIGKILL);
    _exit(1);
}

// The process still ends by the fault's own signal, which the hosting process
// reports: raised here, it is delivered as the handler returns, by default.
void end_at_fault(int sig) {
    if (getpid() == g_host) isolated::end_descendants(g_host);
    signal(sig, SIG_DFL);
    raise(sig);
}

// A plug-in that calls exit().
void end_at_exit() {
    if (getpid() == g_host) isolated::end_descendants(g_host);
}

void end_with_the_process() {
    stack_t room{};
    room.ss_sp = g_fault_stack;
    room.ss_size = sizeof g_fault_stack;
    sigaltstack(&room, nullptr);
    struct sigaction fault {};
    fault.sa_handler = end_at_fault;
    fault.sa_flags = SA_ONSTACK;
    sigfillset(&fault.sa_mask);
    for (int sig : kFaultSignals) sigaction(sig, &fault, nullptr);
    std::atexit(end_at_exit);
}

// The host process lives no longer than its parent, and the terminal's Ctrl-C
// and Ctrl-\ are the interpreter's to handle: its parent decides its fate.
void bind_to_parent(const char* parent) {
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction gone {};
    gone.sa_handler = end_group;
    sigfillset(&gone.sa_mask);
    sigaction(kParentGoneSignal, &gone, nullptr);
    prctl(PR_SET_PDEATHSIG, kParentGoneSignal);
    // Gone before that was asked: nothing would tell us.
    if (parent && getppid() != static_cast<pid_t>(std::atol(parent))) end_group(0);
}

// A plug-in that allocates without bound is what the kernel ends, not the
// programs beside it. Raising the score is always allowed.
void first_to_go() {
    const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    static const char kMost[] = "1000";
    if (write(fd, kMost, sizeof kMost - 1) < 0) {
        // A system without it leaves the score as it was.
    }
    close(fd);
}

// The data this process holds (VmData: heap, private writable mappings), in bytes.
std::uint64_t data_held() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmData: %llu kB", &kib) == 1) break;
    std::fclose(f);
    return static_cast<std::uint64_t>(kib) * 1024;
}

// The limit counts from what the process holds before its plug-in: under the
// address sanitizer that is its shadow memory, terabytes of it.
bool cap_data(std::uint64_t bytes) {
    rlimit now{};
    if (getrlimit(RLIMIT_DATA, &now) != 0) return false;
    const std::uint64_t held = data_held();
    rlim_t cap = bytes > UINT64_MAX - held ? RLIM_INFINITY : static_cast<rlim_t>(held + bytes);
    if (now.rlim_max != RLIM_INFINITY && (cap == RLIM_INFINITY || cap > now.rlim_max)) cap = now.rlim_max;
    // Both limits: the plug-in cannot raise it again.
    const rlimit limited{cap, cap};
    return setrlimit(RLIMIT_DATA, &limited) == 0;
}

}  // namespace

bool bind_host_process(const char* parent, std::uint64_t memory_limit) {
    g_host = getpid();
    bind_to_parent(parent);
    // Orphans of the plug-in's descendants come to this process, not past it,
    // so that its tree holds them all whatever group or session they moved to.
    isolated::become_subreaper();
    end_with_the_process();
    first_to_go();
    return memory_limit == 0 || cap_data(memory_limit);
}

void end_what_the_plugin_started() { isolated::end_descendants(getpid()); }

}  // namespace sondrel
