// The caller's floating-point environment, kept across a call into a plug-in.
// Plug-ins commonly switch on flush-to-zero and denormals-are-zero for their own
// arithmetic and leave them on: on the caller's thread that would change every
// computation after the call (numpy on that thread would flush denormals).
// Threads the plug-in starts itself are not touched: the mode is per thread.
// Never touches Python.
#pragma once

#if defined(__SSE__) || defined(_M_X64) || defined(_M_AMD64)
#include <xmmintrin.h>
#define SONDREL_FP_ENV_MXCSR 1
#else
#include <cfenv>
#endif

#include "native/base/not_copyable.h"

namespace sondrel {

// Saves the calling thread's mode at construction and puts it back when it
// goes out of scope; a call nested inside (a plug-in asking the host, which
// calls it again) restores the plug-in's own mode on its way out.
class CallerFpEnv : NotCopyable {
public:
#ifdef SONDREL_FP_ENV_MXCSR
    // MXCSR holds the rounding, flush and denormal modes and the sticky flags:
    // all of it is the caller's, and the cheap compare skips most writes.
    CallerFpEnv() : saved_(_mm_getcsr()) {}
    ~CallerFpEnv() {
        if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
    }

private:
    unsigned int saved_;
#else
    CallerFpEnv() { std::fegetenv(&saved_); }
    ~CallerFpEnv() { std::fesetenv(&saved_); }

private:
    std::fenv_t saved_;
#endif
};

}  // namespace sondrel
