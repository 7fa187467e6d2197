#include "device/device_platform.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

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

// A library the process has loaded already (PortAudio links them), or null:
// nothing is loaded for this.
void* loaded_library(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_NOLOAD); }

bool debugging() {
    const char* v = std::getenv("SONDREL_AUDIO_DEBUG");
    return v && std::strcmp(v, "1") == 0;
}

struct AudioLibraries {
    AlsaSetHandler alsa_set = nullptr;
    AlsaHandler* alsa_current = nullptr;  // the library's own variable holding the handler
    JackSetFunction jack_set_error = nullptr, jack_set_info = nullptr;
    JackFunction *jack_error = nullptr, *jack_info = nullptr;
};

const AudioLibraries& audio_libraries() {
    static const AudioLibraries libs = [] {
        AudioLibraries l;
        if (void* alsa = loaded_library("libasound.so.2")) {
            l.alsa_set = reinterpret_cast<AlsaSetHandler>(dlsym(alsa, "snd_lib_error_set_handler"));
            l.alsa_current = static_cast<AlsaHandler*>(dlsym(alsa, "snd_lib_error"));
        }
        if (void* jack = loaded_library("libjack.so.0")) {
            l.jack_set_error = reinterpret_cast<JackSetFunction>(dlsym(jack, "jack_set_error_function"));
            l.jack_set_info = reinterpret_cast<JackSetFunction>(dlsym(jack, "jack_set_info_function"));
            l.jack_error = static_cast<JackFunction*>(dlsym(jack, "jack_error_callback"));
            l.jack_info = static_cast<JackFunction*>(dlsym(jack, "jack_info_callback"));
        }
        return l;
    }();
    return libs;
}

}  // namespace

QuietAudioLibraries::QuietAudioLibraries() {
    if (debugging()) return;
    const AudioLibraries& l = audio_libraries();
    active_ = true;
    if (l.alsa_set) {
        alsa_handler_ = l.alsa_current ? reinterpret_cast<void*>(*l.alsa_current) : nullptr;
        l.alsa_set(alsa_quiet);
    }
    if (l.jack_set_error) {
        jack_error_ = l.jack_error ? reinterpret_cast<void*>(*l.jack_error) : nullptr;
        l.jack_set_error(jack_quiet);
    }
    if (l.jack_set_info) {
        jack_info_ = l.jack_info ? reinterpret_cast<void*>(*l.jack_info) : nullptr;
        l.jack_set_info(jack_quiet);
    }
}

// ALSA takes a null handler for its default one. JACK does not: without its
// variables to read the old function from, its messages stay off.
QuietAudioLibraries::~QuietAudioLibraries() {
    if (!active_) return;
    const AudioLibraries& l = audio_libraries();
    if (l.alsa_set) l.alsa_set(reinterpret_cast<AlsaHandler>(alsa_handler_));
    if (l.jack_set_error && jack_error_) l.jack_set_error(reinterpret_cast<JackFunction>(jack_error_));
    if (l.jack_set_info && jack_info_) l.jack_set_info(reinterpret_cast<JackFunction>(jack_info_));
}

#endif

}  // namespace sondrel
