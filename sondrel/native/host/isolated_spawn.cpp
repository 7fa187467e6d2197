#include "native/host/isolated_spawn.h"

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
    bool done;
    Job* next;  // in the queue
};

// Starting a host process waits until it has run its program (posix_spawn's
// vfork): one thread would make the processes of a scan start one after the
// other. Lasting threads are added, up to this many, while all are busy.
constexpr unsigned kMaxSpawners = 16;

// The lasting threads and the jobs waiting for one.
struct Spawner {
    std::mutex lock;
    std::condition_variable work, finished;
    Job* first = nullptr;
    Job* last = nullptr;
    unsigned threads = 0, idle = 0;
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
        ++s->idle;
        s->work.wait(held, [s] { return s->first != nullptr; });
        --s->idle;
        Job* job = s->first;
        s->first = job->next;
        if (!s->first) s->last = nullptr;
        held.unlock();
        job->result = spawn(*job);
        held.lock();
        job->done = true;
        s->finished.notify_all();
    }
}

// Called with s->lock held. Signals go to the other threads: the interpreter
// handles them there.
bool add_thread(Spawner* s) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = false;
    try {
        std::thread(serve, s).detach();
        started = true;
        ++s->threads;
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// A forked copy of this process has no spawner threads, and the old ones'
// locks may be held by threads it does not have: it makes its own.
void forget_in_child() {
    g_spawner = nullptr;
    new (&g_making) std::mutex;
}

Spawner* spawner() {
    std::call_once(g_made, [] { pthread_atfork(nullptr, nullptr, forget_in_child); });
    std::lock_guard<std::mutex> guard(g_making);
    // Kept for the life of the process, as its threads are.
    if (!g_spawner) g_spawner = new (std::nothrow) Spawner;
    return g_spawner;
}

}  // namespace

int spawn_host_process(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                       char* const argv[]) {
    Spawner* s = spawner();
    if (!s) return EAGAIN;
    Job job{pid, program, actions, argv, 0, false, nullptr};
    std::unique_lock<std::mutex> held(s->lock);
    if (s->idle == 0 && s->threads < kMaxSpawners && !add_thread(s) && s->threads == 0) return EAGAIN;
    (s->last ? s->last->next : s->first) = &job;
    s->last = &job;
    s->work.notify_one();
    s->finished.wait(held, [&job] { return job.done; });
    return job.result;
}

}  // namespace sondrel
