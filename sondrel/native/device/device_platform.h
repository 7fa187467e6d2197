// The platform services the audio device needs beside PortAudio: a wake-up
// that the stream callback signals and the monitor waits on, and switching off
// the diagnostics the system's audio libraries print while PortAudio probes
// them. The device's system calls beside PortAudio are all in device_platform.cpp.
#pragma once

#if !defined(_WIN32)
#include <semaphore.h>
#endif

#include "native/base/not_copyable.h"

namespace sondrel {

// A counting signal for one waiter. signal() takes no lock and allocates
// nothing, so the audio thread may call it.
class Wakeup : NotCopyable {
public:
    Wakeup();
    ~Wakeup();
    bool ok() const { return ok_; }
    void signal();
    // Returns after a signal or after max_ms milliseconds (no limit when
    // negative), whichever comes first; the signals that arrived meanwhile are
    // all consumed.
    void wait(int max_ms);

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    sem_t sem_;
#endif
    bool ok_ = false;
};

// While one lives, ALSA's error handler and JACK's error and info functions
// print nothing (PortAudio's probing of cards and servers that are not there
// fills standard error otherwise); the handlers in place before come back when
// it goes. Both libraries are looked up at run time, so neither is needed to
// build or run. With SONDREL_AUDIO_DEBUG=1 in the environment it does nothing.
class QuietAudioLibraries : NotCopyable {
public:
    QuietAudioLibraries();
    ~QuietAudioLibraries();

    // One setter of one loaded copy of a library, and the handler it had.
    struct Quieted {
        void* set = nullptr;
        void* before = nullptr;
    };

private:
    // Up to two copies of each library can be loaded: the one PortAudio links
    // (a private copy inside a wheel) and the system's, which ALSA's plug-ins load.
    static constexpr int kCopies = 2;
    Quieted alsa_[kCopies], jack_error_[kCopies], jack_info_[kCopies];
    bool active_ = false;
};

}  // namespace sondrel
