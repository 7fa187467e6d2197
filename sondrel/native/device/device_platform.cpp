#include "native/device/device_platform.h"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <errno.h>
#include <time.h>
#endif

namespace sondrel {

#if defined(_WIN32)

Wakeup::Wakeup() {
    handle_ = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    ok_ = handle_ != nullptr;
}

Wakeup::~Wakeup() {
    if (ok_) CloseHandle(static_cast<HANDLE>(handle_));
}

void Wakeup::signal() { ReleaseSemaphore(static_cast<HANDLE>(handle_), 1, nullptr); }

void Wakeup::wait(int max_ms) {
    WaitForSingleObject(static_cast<HANDLE>(handle_), max_ms < 0 ? INFINITE : static_cast<DWORD>(max_ms));
    while (WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0) {
    }
}

// Windows' audio APIs print nothing of their own.
QuietAudioLibraries::QuietAudioLibraries() {}
QuietAudioLibraries::~QuietAudioLibraries() {}

#else

Wakeup::Wakeup() { ok_ = sem_init(&sem_, 0, 0) == 0; }

Wakeup::~Wakeup() {
    if (ok_) sem_destroy(&sem_);
}

// sem_post is an atomic increment, with a system call only when the waiter sleeps.
void Wakeup::signal() { sem_post(&sem_); }

void Wakeup::wait(int max_ms) {
    if (max_ms < 0) {
        while (sem_wait(&sem_) == -1 && errno == EINTR) {
            // a signal handler ran: wait on
        }
        while (sem_trywait(&sem_) == 0) {
        }
        return;
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += max_ms / 1000;
    deadline.tv_nsec += (max_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) == -1 && errno == EINTR) {
        // a signal handler ran: wait on until the deadline
    }
    while (sem_trywait(&sem_) == 0) {
    }
}

namespace {

// ALSA's handler: void (*)(const char* file, int line, const char* function, int err, const char* fmt, ...).
using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using AlsaSetHandler = int (*)(AlsaHandler);
using JackFunction = void (*)(const char*);
using JackSetFunction = void (*)(JackFunction);

void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}
void jack_quiet(const char*) {}

bool debugging() {
    const char* v = std::getenv("SONDREL_AUDIO_DEBUG");
    return v && std::strcmp(v, "1") == 0;
}

// Where the libraries are looked for: this module's own dependencies (what
// PortAudio was linked with, renamed private copies in a wheel), then the
// system's copy by name. A wheel's PortAudio links private copies of ALSA and
// JACK, while ALSA's plug-ins link the system's (pulse its ALSA, jack both),
// loaded only once PortAudio probes them: the system's copy is loaded here
// ahead of them (if the system has it) and kept, so its handler is set in time.
template <typename Use>
void each_loaded_copy(const char* soname, Use use) {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&debugging), &self) && self.dli_fname)
        if (void* handle = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
            use(handle);
            dlclose(handle);
        }
    if (void* handle = dlopen(soname, RTLD_NOW)) use(handle);
}

// Fills up to kCopies distinct (setter, current handler) pairs of one library.
template <std::size_t N>
void find_copies(const char* soname, const char* setter, const char* variable, void* (&sets)[N],
                 void** (&currents)[N]) {
    std::size_t n = 0;
    each_loaded_copy(soname, [&](void* handle) {
        void* set = dlsym(handle, setter);
        if (!set || n == N) return;
        for (std::size_t i = 0; i < n; ++i)
            if (sets[i] == set) return;
        sets[n] = set;
        currents[n] = static_cast<void**>(dlsym(handle, variable));
        ++n;
    });
}

template <typename Setter, typename Handler, std::size_t N>
void quiet(const char* soname, const char* setter, const char* variable, Handler silent,
           QuietAudioLibraries::Quieted (&saved)[N]) {
    void* sets[N] = {};
    void** currents[N] = {};
    find_copies(soname, setter, variable, sets, currents);
    for (std::size_t i = 0; i < N && sets[i]; ++i) {
        saved[i].set = sets[i];
        saved[i].before = currents[i] ? *currents[i] : nullptr;
        reinterpret_cast<Setter>(sets[i])(silent);
    }
}

}  // namespace

QuietAudioLibraries::QuietAudioLibraries() {
    if (debugging()) return;
    active_ = true;
    quiet<AlsaSetHandler>("libasound.so.2", "snd_lib_error_set_handler", "snd_lib_error", &alsa_quiet, alsa_);
    quiet<JackSetFunction>("libjack.so.0", "jack_set_error_function", "jack_error_callback", &jack_quiet,
                           jack_error_);
    quiet<JackSetFunction>("libjack.so.0", "jack_set_info_function", "jack_info_callback", &jack_quiet, jack_info_);
}

// ALSA takes a null handler for its default one. JACK does not: without its
// variables to read the old function from, its messages stay off.
QuietAudioLibraries::~QuietAudioLibraries() {
    if (!active_) return;
    for (const Quieted& q : alsa_)
        if (q.set) reinterpret_cast<AlsaSetHandler>(q.set)(reinterpret_cast<AlsaHandler>(q.before));
    for (const Quieted* jack : {jack_error_, jack_info_})
        for (int i = 0; i < kCopies; ++i)
            if (jack[i].set && jack[i].before)
                reinterpret_cast<JackSetFunction>(jack[i].set)(reinterpret_cast<JackFunction>(jack[i].before));
}

#endif

}  // namespace sondrel
