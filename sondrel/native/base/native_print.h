// Native diagnostics: formatted straight to the process's standard output,
// past sys.stdout, flushed after each line. Touches no Python, so the host
// layer and the stream side may use it from any thread.
#pragma once

namespace sondrel {

void native_printf(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace sondrel
