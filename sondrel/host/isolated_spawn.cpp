#include "host/isolated_spawn.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

extern char** environ;

namespace sondrel {
namespace {

struct Job {
    pid_t* pid;
    const char* program;
    const posix_spawn_file_actions_t* actions;
    char* const * argv;
    int result;
};

// The lasting thread and its one job at a time.
struct Spawner {
    std::mutex one_caller;  // held by a caller from posting to the answer
    std::mutex lock;
    std::condition_variable changed;
    Job* job = nullptr;
    bool done = false;
    bool started = false;
};

Spawner* g_spawner = nullptr;
std::mutex g_making;  // over making g_spawner
std::once_flag g_made;

int spawn(const Job& job) {
    posix_spawnattr_t attributes;
    if (int error = posix_spawnattr_init(&attributes)) return error;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const int result = posix_spawn(job.pid, job.program, job.actions, &attributes, job.argv, environ);
    posix_spawnattr_destroy(&attributes);
    return result;
}

void serve(Spawner* s) {
    std::unique_lock<std::mutex> held(s->lock);
    for (;;) {
        s->changed.wait(held, [s] { return s->job != nullptr && !s->done; });
        s->job->result = spawn(*s->job);
        s->done = true;
        s->changed.notify_all();
    }
}

// A forked copy of this process has no spawner thread, and the old one's
// locks may be held by threads it does not have: it makes its own.
void forget_in_child() {
    g_spawner = nullptr;
    new (&g_making) std::mutex;
}

Spawner* spawner() {
    std::call_once(g_made, [] { pthread_atfork(nullptr, nullptr, forget_in_child); });
    std::lock_guard<std::mutex> guard(g_making);
    if (!g_spawner) {
        // Kept for the life of the process, as its thread is.
        Spawner* s = new (std::nothrow) Spawner;
        if (!s) return nullptr;
        // Signals go to the other threads: the interpreter handles them there.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            std::thread(serve, s).detach();
            s->started = true;
        } catch (...) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!s->started) {
            delete s;
            return nullptr;
        }
        g_spawner = s;
    }
    return g_spawner;
}

}  // namespace

int spawn_host_process(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                       char* const argv[]) {
    Spawner* s = spawner();
    Job job{pid, program, actions, argv, 0};
    if (!s) return EAGAIN;
    std::lock_guard<std::mutex> caller(s->one_caller);
    std::unique_lock<std::mutex> held(s->lock);
    s->job = &job;
    s->done = false;
    s->changed.notify_all();
    s->changed.wait(held, [s] { return s->done; });
    s->job = nullptr;
    return job.result;
}

}  // namespace sondrel
